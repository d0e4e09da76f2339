"""pytavik for asyncio: awaitable calls on a bus link (see :mod:`.rs485`)."""

from .rs485 import AsyncFrames, AsyncRS485

__all__ = ["AsyncRS485", "AsyncFrames"]
