"""The device emulator: an RS-485 bus of emulated devices on a pseudo-terminal
or on TCP.

:mod:`.server` is the bus itself, one event loop; :mod:`.process` runs it as a
child process for scripts and tests (:func:`running`, :class:`Emulator`).
"""

from .process import Emulator, EmulatorError, running

__all__ = ["Emulator", "EmulatorError", "running"]
