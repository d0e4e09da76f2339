"""pytavik for asyncio: awaitable calls on a bus link.

::

    from pytavik_tools.aio import AsyncRS485

    async with await AsyncRS485.open("/dev/ttyUSB0", 115, timeout=0.05) as link:
        value = await link.askWord(1, 0x12)
        async for tag, number, samples in link.frames(count=10):
            ...

Every link has one worker thread of its own.  Opening, each call and
closing run there, one after another, in the order they were awaited;
calls on different links run at the same time (the module lets go of the
interpreter lock while it waits on the line).  The event loop never waits
for the line.

Cancellation (a task cancelled, ``asyncio.wait_for`` or
``asyncio.timeout()`` running out) never leaves half an exchange on the
line and never hands a reply to the wrong call:

* a call cancelled before its exchange has started is never sent;
* a call cancelled while its exchange runs raises ``CancelledError`` at
  once; the exchange goes on to its end in the worker (it is bounded by the
  reply deadline) and its result is dropped;
* the link's next call starts only after it.

``close()`` runs after the calls awaited before it, waits for them without
blocking the loop and ends the worker thread.  Calls awaited after
``close()`` fail as they do on a closed ``RS485`` (``ErrFatal("Port is
closed")``).  A link that is never closed is closed when ``asyncio.run()``
ends (or whoever runs the loop calls ``loop.shutdown_asyncgens()``), when
its loop is closed or collected, when the link is collected, and at the
latest when the interpreter exits, quietly: no port stays open, no thread
runs on, and nothing holds the loop.

A child process made by ``fork()`` inherits no worker thread: a call on an
inherited link raises ``ErrFatal`` at once there, as one on an inherited
``RS485`` does.  Open the port again in the child.

Standard library only; the extension module is imported by ``open()``.
"""

from __future__ import annotations

import asyncio
import functools
import threading
import weakref
from typing import TYPE_CHECKING, Any, Callable, FrozenSet, Iterable, Optional, Tuple, TypeVar

from . import handoff as aio_handoff
from .handoff import Call, Worker, guard, waker_of

if TYPE_CHECKING:
    from pytavik import RS485

__all__ = ["AsyncRS485", "AsyncFrames"]

_T = TypeVar("_T")   # what a call returns


class AsyncRS485:
    """One bus link for asyncio: the methods of ``pytavik.RS485`` as
    coroutines, with the same arguments, results and exceptions.  Make one
    with ``await AsyncRS485.open(...)``."""

    DONE = 0
    BUSY = 1
    NONE = 2

    __slots__ = ("_worker", "_sync", "_loop", "_thread", "_waker", "_put", "_finalizer", "_forks",
                 "__weakref__")

    def __init__(self, worker: Worker, loop: asyncio.AbstractEventLoop) -> None:
        # Private: open() makes links.
        self._worker = worker
        self._sync: RS485 = worker.sync
        self._loop = loop
        self._thread: Optional[int] = threading.get_ident()   # where the loop runs, as far as we know
        self._waker = worker.waker
        self._put = worker.put
        self._forks = aio_handoff.forks
        self._finalizer = weakref.finalize(self, worker.stop_soon)
        self._finalizer.atexit = False  # the exit handler joins the workers
        _links.add(self)

    @classmethod
    async def open(cls, filename: Any, baudrate: int, **options: Any) -> "AsyncRS485":
        """Opens the link in its own worker thread without blocking the loop:
        ``pytavik.RS485(filename, baudrate, **options)``, with the options
        (``timeout``, ``echo``, ``lowLatency``, ``exclusive``, ...) passed on
        unchanged.  Raises what the constructor raises.  Cancelled, it never
        leaves the port open.  The link belongs to the running event loop."""
        import pytavik  # the extension, only once a link is made

        loop = asyncio.get_running_loop()
        waker = waker_of(loop)
        if waker.guard is None:
            waker.guard = guard(waker)
            await waker.guard.asend(None)   # started: the loop now knows it
        worker = Worker("pytavik-aio %s" % (filename,), waker)
        opened = loop.create_future()
        worker.put((worker.waker, opened, _open, (worker, pytavik.RS485, filename, baudrate, options)))
        worker.start()
        try:
            await opened
        except asyncio.CancelledError:
            worker.request_stop()       # closes what the open, if it started, has opened
            raise
        except BaseException:
            await worker.stop()
            raise
        return cls(worker, loop)

    # -- the link

    @property
    def sync(self) -> Any:
        """The underlying ``pytavik.RS485``, for code that needs it.  Its
        calls made from the loop block the loop, and wait for the call in
        progress in the worker."""
        return self._sync

    def _submit(self, function: Callable[..., _T], args: Tuple[Any, ...]) -> Call[_T]:
        loop = self._loop
        # One loop runs in a thread at a time: in the loop's thread, with the
        # loop running, the running loop is this one.  (The exact question,
        # asyncio.get_running_loop(), costs a system call under CPython 3.11,
        # for the process id; it is asked only when the cheap answer is no.
        # A child made by fork() forgets the loop's thread, so that it asks.)
        if threading.get_ident() != self._thread or not loop.is_running():
            if self._forks != aio_handoff.forks:
                raise self._inherited()
            if asyncio.get_running_loop() is not loop:
                raise RuntimeError("this AsyncRS485 belongs to another event loop: the one that opened it")
            self._thread = threading.get_ident()
        call: Call[_T] = Call(loop)
        stopping = self._worker.stopping
        if stopping is None:
            self._put((self._waker, call, function, args))
        else:
            stopping.add_done_callback(functools.partial(_after_close, call, function, args))
        return call

    def _inherited(self) -> Exception:
        import pytavik

        port = self._worker.thread.name[len("pytavik-aio "):]
        error = pytavik.ErrFatal("Port %s belongs to the parent process: an AsyncRS485 inherited through "
                                 "fork() cannot be used in the child; open the port again there" % port)
        error.filename = port
        return error

    async def call(self, function: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """Runs ``function(*args, **kwargs)`` in the link's worker thread, in
        turn with the link's calls, and returns its result: for several calls
        on ``link.sync`` that no other call of this link may come between."""
        if kwargs:
            function = functools.partial(function, **kwargs)
        return await self._submit(function, args)

    async def close(self) -> None:
        """Closes the port after the calls awaited before, without blocking
        the loop; the worker thread has ended when it returns.  A second
        close does nothing; in a child made by fork(), nor does the first
        (the port is the parent's)."""
        if self._forks != aio_handoff.forks:
            return
        try:
            await self._worker.stop()
        finally:
            # The stop is queued: the finaliser would only hold the worker,
            # its thread and its waker until the link is collected.
            self._finalizer.detach()

    async def __aenter__(self) -> "AsyncRS485":
        return self

    async def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        await self.close()

    def __repr__(self) -> str:
        stopping = self._worker.stopping
        state = "open" if stopping is None else "closed" if stopping.done() else "closing"
        return "<AsyncRS485 %s on %r>" % (state, self._worker.thread.name[len("pytavik-aio "):])

    # -- the device methods

    async def askByte(self, address: int, command: int) -> int:
        """``RS485.askByte`` in the link's worker."""
        return await self._submit(self._sync.askByte, (address, command))

    async def askWord(self, address: int, command: int) -> int:
        """``RS485.askWord`` in the link's worker."""
        return await self._submit(self._sync.askWord, (address, command))

    async def askLong(self, address: int, command: int) -> int:
        """``RS485.askLong`` in the link's worker."""
        return await self._submit(self._sync.askLong, (address, command))

    async def askData(self, address: int, command: int) -> bytes:
        """``RS485.askData`` in the link's worker."""
        return await self._submit(self._sync.askData, (address, command))

    async def askRaw(self, bytes: Any) -> bytes:  # noqa: A002 - the module's own argument name
        """``RS485.askRaw`` in the link's worker."""
        return await self._submit(self._sync.askRaw, (bytes,))

    async def sendSimpleCommand(self, address: int, command: int) -> int:
        """``RS485.sendSimpleCommand`` in the link's worker."""
        return await self._submit(self._sync.sendSimpleCommand, (address, command))

    async def sendByteCommand(self, address: int, command: int, argument: int) -> int:
        """``RS485.sendByteCommand`` in the link's worker."""
        return await self._submit(self._sync.sendByteCommand, (address, command, argument))

    async def sendWordCommand(self, address: int, command: int, argument: int) -> int:
        """``RS485.sendWordCommand`` in the link's worker."""
        return await self._submit(self._sync.sendWordCommand, (address, command, argument))

    async def sendData(self, address: int, bytes: Any) -> int:  # noqa: A002
        """``RS485.sendData`` in the link's worker."""
        return await self._submit(self._sync.sendData, (address, bytes))

    async def readData(self, timeout: float = 0.0) -> Optional[Tuple[int, int, Any]]:
        """``RS485.readData`` in the link's worker.  The worker is busy for the
        whole wait, so other calls of this link wait for it too; cancelling
        drops a frame it reads.  ``frames()`` reads in short slices."""
        return await self._submit(self._sync.readData, (timeout,))

    async def resetData(self) -> None:
        """``RS485.resetData`` in the link's worker."""
        return await self._submit(self._sync.resetData, ())

    async def reopen(self) -> None:
        """``RS485.reopen`` in the link's worker, in turn with its calls."""
        return await self._submit(self._sync.reopen, ())

    def frames(self, count: Optional[int] = None, *, seconds: Optional[float] = None,
               reset: bool = False, wait: float = 0.05) -> "AsyncFrames":
        """The stream's frames, ``(tag, frameNumber, samples)`` as ``readData``
        gives them, for ``async for``; see :class:`AsyncFrames`."""
        return AsyncFrames(self, count=count, seconds=seconds, reset=reset, wait=wait)

    # -- the properties, read and set through to the RS485; each waits for
    # the exchange in progress on this link, if any (at most its reply
    # deadline), as the RS485's own do.

    @property
    def timeout(self) -> float:
        return self._sync.timeout

    @timeout.setter
    def timeout(self, value: float) -> None:
        self._sync.timeout = value

    @property
    def lowLatency(self) -> bool:
        return self._sync.lowLatency

    @lowLatency.setter
    def lowLatency(self, value: bool) -> None:
        self._sync.lowLatency = value

    @property
    def echo(self) -> bool:
        return self._sync.echo

    @echo.setter
    def echo(self, value: bool) -> None:
        self._sync.echo = value

    @property
    def exclusive(self) -> bool:
        return self._sync.exclusive

    @exclusive.setter
    def exclusive(self, value: bool) -> None:
        self._sync.exclusive = value

    @property
    def matchReply(self) -> bool:
        return self._sync.matchReply

    @matchReply.setter
    def matchReply(self, value: bool) -> None:
        self._sync.matchReply = value

    @property
    def streamTags(self) -> Optional[FrozenSet[int]]:
        return self._sync.streamTags

    @streamTags.setter
    def streamTags(self, value: Optional[Iterable[int]]) -> None:
        self._sync.streamTags = value

    @property
    def reconnect(self) -> bool:
        return self._sync.reconnect

    @reconnect.setter
    def reconnect(self, value: bool) -> None:
        self._sync.reconnect = value

    @property
    def rs485(self) -> Any:
        return self._sync.rs485

    @property
    def trace(self) -> str:
        return self._sync.trace

    @property
    def sentCount(self) -> int:
        return self._sync.sentCount

    @property
    def failCount(self) -> int:
        return self._sync.failCount

    @property
    def strayCount(self) -> int:
        return self._sync.strayCount

    @property
    def overrunCount(self) -> int:
        return self._sync.overrunCount

    @property
    def reopenCount(self) -> int:
        return self._sync.reopenCount

    @property
    def roundTrip(self) -> float:
        return self._sync.roundTrip

    @property
    def closed(self) -> bool:
        return self._sync.closed


# The links of this process: a child made by fork() forgets their loops'
# threads (see _submit).
_links: "weakref.WeakSet[AsyncRS485]" = weakref.WeakSet()


def _forget_threads() -> None:
    for link in list(_links):
        link._thread = None


aio_handoff.after_fork_in_child(_forget_threads)


def _open(worker: Worker, factory: Any, filename: Any, baudrate: int, options: Any) -> Any:
    worker.sync = factory(filename, baudrate, **options)
    return worker.sync


def _after_close(call: Call[Any], function: Callable[..., Any], args: Tuple[Any, ...], _stopped: Any) -> None:
    """A call awaited after close(), once the port is closed: it fails at
    once, as on the closed RS485."""
    if call.done():
        return
    try:
        result = function(*args)
    except BaseException as error:  # noqa: B036
        call.settle(False, error)
    else:
        call.settle(True, result)


class AsyncFrames:
    """Iterates, with ``async for``, over the frames of a link's stream:
    ``(tag, frameNumber, samples)`` as ``RS485.readData`` returns them.

    ``count``: stop after that many frames; ``seconds``: stop that long after
    the first read; neither: run until the loop is left or :meth:`stop` is
    called.  ``reset``: call ``resetData()`` first.  The worker reads in
    slices of at most ``wait`` seconds (0.05 by default), so other calls of
    the link get their turn between slices and cancelling the iteration takes
    effect within one slice (a frame read by that slice is dropped).
    Damaged frames are skipped and counted in ``damaged``; any other error
    of the link ends the iteration and propagates.
    """

    __slots__ = ("link", "count", "seconds", "reset", "wait", "frames", "damaged",
                 "_started", "_deadline", "_stopped", "_read", "_damaged_code")

    def __init__(self, link: AsyncRS485, *, count: Optional[int] = None, seconds: Optional[float] = None,
                 reset: bool = False, wait: float = 0.05) -> None:
        if count is not None and (isinstance(count, bool) or not isinstance(count, int) or count < 0):
            raise ValueError("count must be a whole number of frames, 0 or more: %r" % (count,))
        if seconds is not None and not (isinstance(seconds, (int, float)) and not isinstance(seconds, bool)
                                        and 0 <= seconds < float("inf")):
            raise ValueError("seconds must be a finite number, 0 or more: %r" % (seconds,))
        if isinstance(wait, bool) or not (isinstance(wait, (int, float)) and 0 < wait <= 10):
            raise ValueError("wait must be above 0 and at most 10 seconds: %r" % (wait,))
        self.link = link
        self.count = count
        self.seconds = seconds
        self.reset = reset
        self.wait = float(wait)
        self.frames = 0
        self.damaged = 0
        self._started = False
        self._deadline: Optional[float] = None
        self._stopped = False
        from .. import codes   # the extension is loaded: the link is open

        self._damaged_code = codes.EER   # what readData raises for a damaged frame
        self._read = link._sync.readData

    def stop(self) -> None:
        """Ends the iteration before its next read (a read in progress ends
        within one slice)."""
        self._stopped = True

    def __aiter__(self) -> "AsyncFrames":
        return self

    async def __anext__(self) -> Tuple[int, int, Any]:
        link = self.link
        loop = asyncio.get_running_loop()
        if not self._started:
            self._started = True
            if self.seconds is not None:
                self._deadline = loop.time() + self.seconds
            if self.reset:
                await link.resetData()
        while True:
            if self._stopped or (self.count is not None and self.frames >= self.count):
                raise StopAsyncIteration
            wait = self.wait
            if self._deadline is not None:
                left = self._deadline - loop.time()
                if left <= 0:
                    raise StopAsyncIteration
                wait = min(wait, left)
            try:
                got = await link._submit(self._read, (wait,))
            except Exception as error:
                if getattr(error, "code", None) != self._damaged_code:
                    raise
                self.damaged += 1
                continue
            if got is not None:
                self.frames += 1
                return got
