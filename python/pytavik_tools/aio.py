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
the link is collected, and at the latest when the interpreter exits: no
port stays open and no thread runs on.

Standard library only; the extension module is imported by ``open()``.
"""

from __future__ import annotations

import asyncio
import atexit
import functools
import os
import threading
import weakref
from collections import deque
from typing import Any, AsyncGenerator, Callable, Optional, Tuple

__all__ = ["AsyncRS485", "AsyncFrames"]

EER = 0x83            # the signal code of a damaged stream frame
_STOP = object()      # the job that closes the port and ends the worker
_JOIN_AT_EXIT = 10.0  # seconds: at most this long for each worker at exit


class _Waker:
    """Hands the outcomes of the workers to one event loop.

    The workers queue ``(future, ok, value)`` and write one byte to a pipe
    that the loop watches, unless a byte is already on its way; the loop
    then takes every outcome queued.  Outcomes that come while the loop is
    busy share one wake-up.  The links of a loop share its waker; the last
    one to close closes its pipe, and so does the loop's shutdown, once it
    has closed the links still open (see ``_guard``).
    """

    __slots__ = ("loop", "done", "signalled", "users", "abandoned", "workers", "guard", "closed",
                 "_read", "_write", "_finalizer", "__weakref__")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._read, self._write = os.pipe()
        self._finalizer = weakref.finalize(self, _close_fds, self._read, self._write)
        os.set_blocking(self._read, False)
        os.set_blocking(self._write, False)
        self.loop = weakref.ref(loop)
        self.done: "deque[Tuple[Any, bool, Any]]" = deque()
        self.signalled = False
        self.users = 0
        self.abandoned = False         # at exit: nobody will take an outcome
        self.workers: "weakref.WeakSet[_Worker]" = weakref.WeakSet()
        self.guard: Optional[AsyncGenerator[None, None]] = None
        self.closed = False
        loop.add_reader(self._read, self._take)

    def post(self, future: Any, ok: bool, value: Any) -> None:
        """From a worker: the outcome of one job."""
        self.done.append((future, ok, value))
        if not self.signalled:
            self.signalled = True
            try:
                os.write(self._write, b"\0")
            except OSError:             # full, or closed: the loop has stopped reading
                pass

    def _take(self) -> None:
        # The bytes first, then the flag: an outcome queued from here on
        # either is taken below or sends a byte of its own.  (The other way
        # round, a byte sent in between would be read here while the flag
        # stayed set, and the next outcome would wait for a byte never sent.)
        try:
            os.read(self._read, 4096)
        except OSError:
            pass
        self.signalled = False
        done = self.done
        while done:
            future, ok, value = done.popleft()
            if not future.done():       # cancelled meanwhile: the outcome is dropped
                if ok:
                    future.set_result(value)
                else:
                    future.set_exception(value)

    def release(self, _stopped: Any = None) -> None:
        """One link of the loop less; the last one closes the pipe."""
        self.users -= 1
        if self.users <= 0:
            self.close()

    def close(self) -> None:
        """On the loop, once no worker can post any more."""
        if self.closed:
            return
        self.closed = True
        loop = self.loop()
        if loop is not None:
            if _wakers.get(loop) is self:
                del _wakers[loop]
            if not loop.is_closed():
                loop.remove_reader(self._read)
        self._finalizer()


def _close_fds(*fds: int) -> None:
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


# The waker of each loop that has links open.
_wakers: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Waker]" = weakref.WeakKeyDictionary()


def _waker_of(loop: asyncio.AbstractEventLoop) -> _Waker:
    waker = _wakers.get(loop)
    if waker is None:
        waker = _wakers[loop] = _Waker(loop)
    waker.users += 1
    return waker


class _Worker:
    """The thread of one link and its queue of jobs.

    A job is ``(waker, future, function, args)``: the worker runs
    ``function(*args)`` and hands the outcome to ``future`` through the
    waker of its loop.  Whether a job starts is decided in the worker alone:
    a job whose future is already cancelled when its turn comes is skipped,
    and once it has started it runs to its end whatever happens to its
    future.  The job ``_STOP`` closes the port and ends the thread; what was
    queued behind it still gets its outcome.
    """

    __slots__ = ("jobs", "idle", "_wake_read", "_wake_write", "_fds", "sync", "thread", "waker", "stopping",
                 "ended", "lock", "__weakref__")

    def __init__(self, name: str, waker: _Waker) -> None:
        # The queue: a deque, and a pipe the worker reads while it has
        # nothing to do, which put() writes a byte to to wake it.  Writing
        # lets go of the interpreter lock before the worker wakes, so the
        # worker never wakes only to wait for the lock its waker holds (a
        # threading.Lock released from the loop costs two more thread
        # switches per call; PyPy's queue.SimpleQueue is written in Python
        # over a Condition).  The worker closes the pipe when it ends, under
        # self.lock, which every write to it holds.
        self.jobs: "deque[Tuple[Any, Any, Any, Any]]" = deque()
        self.idle = False
        self._wake_read, self._wake_write = os.pipe()
        self._fds = weakref.finalize(self, _close_fds, self._wake_read, self._wake_write)
        os.set_blocking(self._wake_write, False)
        self.sync: Any = None          # the RS485, once opened
        self.waker = waker
        self.stopping: Optional["asyncio.Future[None]"] = None
        self.ended = False             # no job is taken any more
        self.lock = threading.Lock()   # for ended, the wake-up pipe, and the stops that look at them
        self.thread = threading.Thread(target=self._serve, name=name, daemon=True)

    def start(self) -> None:
        _workers.add(self)
        self.waker.workers.add(self)
        self.thread.start()

    def put(self, job: Tuple[Any, Any, Any, Any]) -> None:
        """Queues a job, from any thread."""
        self.jobs.append(job)
        if self.idle:
            with self.lock:
                self._wake()

    def _wake(self) -> None:
        # With self.lock held: one byte per idle spell, none once the worker
        # has ended and closed its pipe.
        if self.idle and not self.ended:
            self.idle = False
            try:
                os.write(self._wake_write, b"\0")
            except OSError:             # full: bytes enough are on their way
                pass

    def _get(self) -> Tuple[Any, Any, Any, Any]:
        jobs = self.jobs               # the worker is the only one to take from it
        while True:
            if jobs:
                return jobs.popleft()
            # Idle first, then one more look: a job put meanwhile is either
            # seen here or sends a byte.
            self.idle = True
            if jobs:
                self.idle = False
                continue
            os.read(self._wake_read, 64)

    def _serve(self) -> None:
        get = self._get
        while True:
            job = get()
            if job[2] is _STOP:
                self._close()
                with self.lock:
                    self.ended = True
                    self._fds()         # nothing wakes the worker any more
                while True:             # no more can come now
                    self._run(job)
                    try:
                        job = self.jobs.popleft()
                    except IndexError:
                        return
            self._run(job)
            # Nothing of a finished job stays referenced while the next is awaited.
            del job

    @staticmethod
    def _run(job: Tuple[Any, Any, Any, Any]) -> None:
        waker, future, function, args = job
        if function is _STOP:
            if waker is not None:
                waker.post(future, True, None)
            return
        if future.cancelled() or waker.abandoned:
            return
        try:
            result = function(*args)
        except BaseException as error:  # noqa: B036 - every outcome goes to its caller
            waker.post(future, False, error)
        else:
            waker.post(future, True, result)

    def _close(self) -> None:
        sync, self.sync = self.sync, None
        if sync is not None:
            try:
                sync.close()
            except Exception:  # noqa: BLE001 - closing ends the worker whatever it says
                pass

    def _put_stop(self, waker: Any, future: Any) -> bool:
        """Queues _STOP unless the worker has ended; whether it did."""
        with self.lock:
            if self.ended or not self.thread.is_alive():
                return False
            self.jobs.append((waker, future, _STOP, None))
            self._wake()
            return True

    def stop_soon(self) -> None:
        """Closes the port after the jobs queued so far and ends the thread,
        without waiting; for finalisers, from any thread."""
        self._put_stop(None, None)

    def request_stop(self) -> "asyncio.Future[None]":
        """On the loop: closes the port after the jobs queued so far and ends
        the thread; the future is done once both are."""
        if self.stopping is None:
            waker = self.waker
            loop = waker.loop()
            assert loop is not None, "the link's event loop is gone"
            self.stopping = loop.create_future()
            self.stopping.add_done_callback(waker.release)
            if not self._put_stop(waker, self.stopping):   # ended by a finaliser
                self._close()
                self.stopping.set_result(None)
        return self.stopping

    async def stop(self) -> None:
        """request_stop(), and waits for it without blocking the loop.
        Cancelling the wait does not undo the close."""
        await asyncio.shield(self.request_stop())
        if self.thread.is_alive() and self.thread is not threading.current_thread():
            self.thread.join()          # it has posted its last outcome: it is returning now


# The workers still running, for the interpreter's exit.
_workers: "weakref.WeakSet[_Worker]" = weakref.WeakSet()


@atexit.register
def _stop_all_at_exit() -> None:
    """At exit, every port still open is closed after its exchange in
    progress (the calls still queued are dropped: nobody can take their
    outcome now), and every worker thread ends."""
    workers = [w for w in list(_workers) if w.thread.is_alive()]
    for w in workers:
        w.waker.abandoned = True
        w.stop_soon()
    for w in workers:
        w.thread.join(_JOIN_AT_EXIT)


async def _guard(waker: _Waker) -> AsyncGenerator[None, None]:
    """An asynchronous generator that only waits: the loop closes those
    still open when it shuts down (``asyncio.run()`` does so at its end), and
    closing this one closes the links of the loop still open, then its
    waker."""
    try:
        yield
    finally:
        for worker in list(waker.workers):
            await worker.stop()
        waker.close()


class AsyncRS485:
    """One bus link for asyncio: the methods of ``pytavik.RS485`` as
    coroutines, with the same arguments, results and exceptions.  Make one
    with ``await AsyncRS485.open(...)``."""

    DONE = 0
    BUSY = 1
    NONE = 2

    __slots__ = ("_worker", "_sync", "_loop", "_waker", "_put", "_finalizer", "__weakref__")

    def __init__(self, worker: _Worker, loop: asyncio.AbstractEventLoop) -> None:
        # Private: open() makes links.
        self._worker = worker
        self._sync = worker.sync
        self._loop = loop
        self._waker = worker.waker
        self._put = worker.put
        self._finalizer = weakref.finalize(self, worker.stop_soon)
        self._finalizer.atexit = False  # the exit handler joins the workers

    @classmethod
    async def open(cls, filename: Any, baudrate: int, **options: Any) -> "AsyncRS485":
        """Opens the link in its own worker thread without blocking the loop:
        ``pytavik.RS485(filename, baudrate, **options)``, with the options
        (``timeout``, ``echo``, ``lowLatency``, ``exclusive``, ...) passed on
        unchanged.  Raises what the constructor raises.  Cancelled, it never
        leaves the port open.  The link belongs to the running event loop."""
        import pytavik  # the extension, only once a link is made

        loop = asyncio.get_running_loop()
        waker = _waker_of(loop)
        if waker.guard is None:
            waker.guard = _guard(waker)
            await waker.guard.asend(None)   # started: the loop now knows it
        worker = _Worker("pytavik-aio %s" % (filename,), waker)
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

    def _submit(self, function: Callable[..., Any], args: Tuple[Any, ...]) -> "asyncio.Future[Any]":
        loop = self._loop
        if asyncio.get_running_loop() is not loop:
            raise RuntimeError("this AsyncRS485 belongs to another event loop: the one that opened it")
        future = loop.create_future()
        stopping = self._worker.stopping
        if stopping is None:
            self._put((self._waker, future, function, args))
        else:
            stopping.add_done_callback(functools.partial(_after_close, future, function, args))
        return future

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
        close does nothing."""
        await self._worker.stop()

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
    def reopenCount(self) -> int:
        return self._sync.reopenCount

    @property
    def closed(self) -> bool:
        return self._sync.closed


def _open(worker: _Worker, factory: Any, filename: Any, baudrate: int, options: Any) -> Any:
    worker.sync = factory(filename, baudrate, **options)
    return worker.sync


def _after_close(future: "asyncio.Future[Any]", function: Callable[..., Any], args: Tuple[Any, ...],
                 _stopped: Any) -> None:
    """A call awaited after close(), once the port is closed: it fails at
    once, as on the closed RS485."""
    if future.done():
        return
    try:
        result = function(*args)
    except BaseException as error:  # noqa: B036
        future.set_exception(error)
    else:
        future.set_result(result)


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
                 "_started", "_deadline", "_stopped", "_read")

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
                if getattr(error, "code", None) != EER:
                    raise
                self.damaged += 1
                continue
            if got is not None:
                self.frames += 1
                return got
