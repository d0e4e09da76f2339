"""The hand-off between an event loop and the worker threads of its bus
links (see aio.py, the face that uses it).

A link's worker thread runs its jobs one after another; a job's outcome
goes back to the loop through the loop's waker, one pipe the loop watches.
Standard library only.
"""

from __future__ import annotations

import asyncio
import atexit
import contextvars
import os
import threading
import weakref
from collections import deque
from typing import Any, AsyncGenerator, Callable, Generator, Generic, List, NoReturn, Optional, Tuple, TypeVar

from .nursery import OPEN_UNITS, steps

_T = TypeVar("_T")   # what a call returns

STOP = object()      # the job that closes the port and ends the worker
JOIN_AT_EXIT = 10.0  # seconds: at most this long for each worker at exit


PENDING, CANCELLED, RESULT, ERROR = range(4)   # the states of a Call


class Call(Generic[_T]):
    """The outcome of one job, awaited by the task that queued it.

    It is what asyncio calls a future-compatible object: a task awaits it as
    it awaits an ``asyncio.Future``.  Where a Future, once set, has the loop
    resume its task on the loop's next turn, the waker resumes the task
    waiting for a Call as soon as it takes the outcome from the worker: a
    turn of the loop is a large part of what an awaited call costs.
    Cancelling it (the task cancelled, a time-out) schedules the task as a
    Future does.
    """

    __slots__ = ("_loop", "_state", "_value", "_callbacks", "_asyncio_future_blocking")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._state = PENDING
        self._value: Any = None        # the result, the exception, or the message of a cancel
        self._callbacks: List[Tuple[Callable[[Any], Any], Optional[contextvars.Context]]] = []
        self._asyncio_future_blocking = False

    def get_loop(self) -> asyncio.AbstractEventLoop:
        return self._loop

    def done(self) -> bool:
        return self._state != PENDING

    def cancelled(self) -> bool:
        return self._state == CANCELLED

    def result(self) -> _T:
        state = self._state
        if state == RESULT:
            value: _T = self._value
            return value
        if state == ERROR:
            raise self._value
        self._raise_unless_done("Result is not set.")

    def exception(self) -> Optional[BaseException]:
        state = self._state
        if state == ERROR:
            return self._value         # type: ignore[no-any-return]
        if state == RESULT:
            return None
        self._raise_unless_done("Exception is not set.")

    def _raise_unless_done(self, what: str) -> NoReturn:
        if self._state == CANCELLED:
            raise asyncio.CancelledError(*(() if self._value is None else (self._value,)))
        raise asyncio.InvalidStateError(what)

    def add_done_callback(self, fn: Callable[[Any], Any], *,
                          context: Optional[contextvars.Context] = None) -> None:
        if self._state == PENDING:
            self._callbacks.append((fn, context))
        else:
            self._loop.call_soon(fn, self, context=context)

    def remove_done_callback(self, fn: Callable[[Any], Any]) -> int:
        kept = [c for c in self._callbacks if c[0] != fn]
        removed = len(self._callbacks) - len(kept)
        self._callbacks = kept
        return removed

    def cancel(self, msg: Any = None) -> bool:
        if self._state != PENDING:
            return False
        self._state = CANCELLED
        self._value = msg
        callbacks, self._callbacks = self._callbacks, []
        for fn, context in callbacks:
            self._loop.call_soon(fn, self, context=context)
        return True

    def settle(self, ok: bool, value: Any) -> None:
        """On the loop: the outcome, unless cancelled meanwhile (then it is
        dropped); whoever waits for it runs now."""
        if self._state != PENDING:
            return
        self._state = RESULT if ok else ERROR
        self._value = value
        callbacks, self._callbacks = self._callbacks, []
        for fn, context in callbacks:
            try:
                if context is None:
                    fn(self)
                else:
                    context.run(fn, self)
            except Exception as error:  # noqa: BLE001 - as the loop does for its callbacks
                self._loop.call_exception_handler({"message": "Exception in callback %r" % (fn,),
                                                   "exception": error, "future": self})

    def __await__(self) -> Generator[Any, None, _T]:
        if self._state == PENDING:
            self._asyncio_future_blocking = True
            yield self
        return self.result()

    __iter__ = __await__

    def __repr__(self) -> str:
        return "<pytavik call %s>" % ("pending", "cancelled", "done", "failed")[self._state]


class Waker:
    """Hands the outcomes of the workers to one event loop.

    The workers queue ``(future, ok, value)`` and write one byte to a pipe
    that the loop watches, unless a byte is already on its way; the loop
    then takes every outcome queued.  Outcomes that come while the loop is
    busy share one wake-up.  The links of a loop share its waker; the last
    one to close closes its pipe, and so does the loop's shutdown, once it
    has closed the links still open (see ``guard``).

    A loop closed (or collected) with links still open lets go of the
    waker's reader, and with it the one reference that tells: the links'
    ports are then closed, their threads end, and the last of them closes
    the pipe (see ``loop_gone``).  Nothing global holds a waker or its loop.
    """

    __slots__ = ("loop", "done", "signalled", "users", "abandoned", "workers", "guard", "closed",
                 "lock", "_read", "_write", "_finalizer", "_watch", "__weakref__")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._read, self._write = os.pipe()
        # Not at exit: the workers may still use the pipe then (stop_all_at_exit).
        self._finalizer = weakref.finalize(self, close_fds, self._read, self._write)
        self._finalizer.atexit = False
        os.set_blocking(self._read, False)
        os.set_blocking(self._write, False)
        self.loop = weakref.ref(loop)
        self.done: "deque[Tuple[Any, bool, Any]]" = deque()
        self.signalled = False
        self.users = 0
        self.abandoned = False         # nobody will take an outcome: at exit, or the loop is gone
        self.workers: "weakref.WeakSet[Worker]" = weakref.WeakSet()
        self.guard: Optional[AsyncGenerator[None, None]] = None
        self.closed = False
        self.lock = threading.Lock()   # for closed, where a worker that ends may close the pipe
        # The loop holds the reader's callback, and nothing else does: it
        # goes when the loop closes (or is collected) with the reader still
        # there, which only a loop given up with links open does.
        take = self._take
        loop.add_reader(self._read, take)
        self._watch = weakref.finalize(take, loop_gone, weakref.ref(self))
        self._watch.atexit = False

    def post(self, future: Any, ok: bool, value: Any) -> None:
        """From a worker: the outcome of one job."""
        self.done.append((future, ok, value))
        self._signal()

    def _signal(self) -> None:
        # One byte for the outcomes queued until the loop takes them; none
        # once closed (the descriptor's number may belong to a file since).
        if not self.signalled and not self.closed:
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
        # One byte is on its way per wake-up, seldom two: a short read is
        # enough, and a long one costs under PyPy (a buffer of that size
        # for each wake-up).  A byte left over only wakes the loop once more.
        try:
            os.read(self._read, 64)
        except OSError:
            pass
        self.signalled = False
        done = self.done
        try:
            while done:
                future, ok, value = done.popleft()
                if type(future) is Call:
                    future.settle(ok, value)
                elif not future.done():  # cancelled meanwhile: the outcome is dropped
                    if ok:
                        future.set_result(value)
                    else:
                        future.set_exception(value)
        finally:
            # A task resumed above may end the loop (KeyboardInterrupt,
            # SystemExit): the outcomes left need a byte of their own.
            if done:
                self._signal()
        if steps is not None:
            steps.spend(1)

    def release(self, _stopped: Any = None) -> None:
        """One link of the loop less; the last one closes the pipe."""
        self.users -= 1
        if self.users <= 0:
            self.close()

    def close(self) -> None:
        """On the loop, once no worker can post any more."""
        with self.lock:
            if self.closed:
                return
            self.closed = True
        self._watch.detach()            # the reader goes now, and the loop with it is fine
        guard, self.guard = self.guard, None
        if guard is not None:
            end_guard(guard)
        loop = self.loop()
        if loop is not None:
            if waker_in(loop) is self:
                del wakers[loop]
            if not loop.is_closed():
                loop.remove_reader(self._read)
        self._finalizer()

    def worker_ended(self) -> None:
        """From a worker that has ended, the loop being gone (or from
        loop_gone, for a loop with no worker): the last one closes the pipe,
        as no outcome can come any more.  (Only once loop_gone has run, which
        runs once: no collection inside the lock can bring it back here.)"""
        with self.lock:
            if self.closed or any(not w.finished for w in list(self.workers)):
                return
            self.closed = True
        self._finalizer()


def loop_gone(waker_ref: "weakref.ref[Waker]") -> None:
    """The loop of a waker let go of its reader without the waker closing:
    it was closed, or collected, with links open.  Nobody will take their
    outcomes: each link's port is closed after its exchange in progress, its
    thread ends, and the last one closes the pipe."""
    waker = waker_ref()
    if waker is None or waker.closed:
        return
    waker.abandoned = True
    for worker in list(waker.workers):
        worker.stop_soon()
    waker.worker_ended()              # none was running


def close_fds(*fds: int) -> None:
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


# The waker of each loop that has links open, held weakly both ways: the
# loop holds its waker (its reader), and the waker's guard holds the loop.
wakers: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, weakref.ref[Waker]]" = \
    weakref.WeakKeyDictionary()


def waker_in(loop: asyncio.AbstractEventLoop) -> Optional[Waker]:
    ref = wakers.get(loop)
    return None if ref is None else ref()


def waker_of(loop: asyncio.AbstractEventLoop) -> Waker:
    waker = waker_in(loop)
    if waker is None or waker.closed:
        waker = Waker(loop)
        wakers[loop] = weakref.ref(waker)
    waker.users += 1
    return waker


class Worker:
    """The thread of one link and its queue of jobs.

    A job is ``(waker, future, function, args)``: the worker runs
    ``function(*args)`` and hands the outcome to ``future`` through the
    waker of its loop.  Whether a job starts is decided in the worker alone:
    a job whose future is already cancelled when its turn comes is skipped,
    and once it has started it runs to its end whatever happens to its
    future.  The job ``STOP`` closes the port and ends the thread; what was
    queued behind it still gets its outcome.
    """

    __slots__ = ("jobs", "idle", "one_cpu", "_wake_read", "_wake_write", "_fds", "sync", "thread", "waker",
                 "stopping", "ended", "finished", "lock", "__weakref__")

    def __init__(self, name: str, waker: Waker) -> None:
        # The queue: a deque, and a pipe the worker reads while it has
        # nothing to do; put() wakes it with a byte down the pipe.  Writing
        # lets go of the interpreter lock before the worker wakes, so the
        # worker never wakes only to wait for the lock its waker holds (a
        # threading.Lock released from the loop costs two more thread
        # switches per call; PyPy's queue.SimpleQueue is written in Python
        # over a Condition).  The worker closes the pipe when it ends, under
        # self.lock, which every write to it holds.
        self.jobs: "deque[Tuple[Any, Any, Any, Any]]" = deque()
        self.idle = False
        self.one_cpu = False           # whether the thread may run on one CPU only
        self._wake_read, self._wake_write = os.pipe()
        # Not at exit: the worker may still wait on the pipe then (stop_all_at_exit).
        self._fds = weakref.finalize(self, close_fds, self._wake_read, self._wake_write)
        self._fds.atexit = False
        os.set_blocking(self._wake_write, False)
        self.sync: Any = None          # the RS485, once opened
        self.waker = waker
        self.stopping: Optional["asyncio.Future[None]"] = None
        self.ended = False             # no job is taken any more
        self.finished = False          # and the last outcome is posted
        self.lock = threading.Lock()   # for ended, the wake-up pipe, and the stops that look at them
        self.thread = threading.Thread(target=self._serve, name=name, daemon=True)

    def start(self) -> None:
        if steps is not None:
            steps.spend(OPEN_UNITS)
        running.add(self)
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
        if not jobs and self.one_cpu:
            # The loop, woken by the outcome just posted, runs only once this
            # thread lets go of the one CPU.  Letting go before going idle
            # gives it time to queue its next call, which then needs no
            # wake-up: a thread switch and two system calls less per call.
            os.sched_yield()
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
        self.one_cpu = on_one_cpu()
        get = self._get
        while True:
            job = get()
            if job[2] is STOP:
                self._close()
                with self.lock:
                    self.ended = True
                    self._fds()         # nothing wakes the worker any more
                while True:             # no more can come now
                    self._run(job)
                    try:
                        job = self.jobs.popleft()
                    except IndexError:
                        break
                self.finished = True    # posts nothing any more
                if self.waker.abandoned and not exiting:
                    self.waker.worker_ended()
                return
            self._run(job)
            # Nothing of a finished job stays referenced while the next is awaited.
            del job

    @staticmethod
    def _run(job: Tuple[Any, Any, Any, Any]) -> None:
        waker, future, function, args = job
        if function is STOP:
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
        """Queues STOP unless the worker has ended; whether it did."""
        with self.lock:
            if self.ended or not self.thread.is_alive():
                return False
            self.jobs.append((waker, future, STOP, None))
            self._wake()
            return True

    def stop_soon(self) -> None:
        """Closes the port after the jobs queued so far and ends the thread,
        without waiting; for finalisers, from any thread.

        It never waits for the lock: a finaliser may run in a collection
        that this very worker's thread started while it held the lock.  The
        STOP queued is then taken all the same: whoever holds the lock is
        waking the worker, or the worker is ending, and an awake worker
        looks at its queue before it sleeps again."""
        self.jobs.append((None, None, STOP, None))
        if self.lock.acquire(blocking=False):
            try:
                self._wake()
            finally:
                self.lock.release()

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


def on_one_cpu() -> bool:
    """Whether the calling thread may run on one CPU only: pinned, a board
    with one core, a container given one CPU."""
    getaffinity = getattr(os, "sched_getaffinity", None)   # not in PyPy 3.9
    if getaffinity is not None:
        try:
            return len(getaffinity(0)) == 1
        except OSError:
            return False
    # Read in one go: each worker asks as it starts, and under PyPy a file
    # object and its buffers cost some 40 KiB of the collector's nursery.
    try:
        fd = os.open("/proc/thread-self/status", os.O_RDONLY | os.O_CLOEXEC)
        try:
            status = os.read(fd, 4096)   # some 1.5 KiB; the line sought is in its first half
        finally:
            os.close(fd)
    except OSError:
        return os.cpu_count() == 1
    key = b"\nCpus_allowed_list:"
    at = status.find(key)
    if at < 0:
        return os.cpu_count() == 1
    end = status.find(b"\n", at + len(key))
    return status[at + len(key):end if end >= 0 else len(status)].strip().isdigit()


# The workers still running, for the interpreter's exit.
running: "weakref.WeakSet[Worker]" = weakref.WeakSet()
exiting = False

# How many times this process is a child made by fork() of the one that
# imported the module: the workers of a link made before the last fork do
# not exist here.
forks = 0
_in_child: List[Callable[[], None]] = []


def after_fork_in_child(hook: Callable[[], None]) -> None:
    """Runs hook in each child made by fork() from now on, after the count."""
    _in_child.append(hook)


def _count_fork() -> None:
    global forks
    forks += 1
    for hook in _in_child:
        hook()


os.register_at_fork(after_in_child=_count_fork)


@atexit.register
def stop_all_at_exit() -> None:
    """At exit, every port still open is closed after its exchange in
    progress (the calls still queued are dropped: nobody can take their
    outcome now), and every worker thread ends."""
    global exiting
    exiting = True
    workers = [w for w in list(running) if w.thread.is_alive()]
    for w in workers:
        w.waker.abandoned = True
        w.stop_soon()
    for w in workers:
        w.thread.join(JOIN_AT_EXIT)


async def guard(waker: Waker) -> AsyncGenerator[None, None]:
    """An asynchronous generator that only waits: the loop closes those
    still open when it shuts down (``asyncio.run()`` does so at its end), and
    closing this one closes the links of the loop still open, then its
    waker."""
    try:
        yield
    finally:
        if not waker.closed:            # the loop shuts down with links open
            waker.guard = None          # this one is ending already
            for worker in list(waker.workers):
                await worker.stop()
            waker.close()


def end_guard(guard_: AsyncGenerator[None, None]) -> None:
    """Ends the guard of a waker closed with its last link, now: one left
    to the collector would be closed in a task of its own when collected,
    long after (under PyPy, one task per open for a loop of opens).  Its
    waker being closed, it has nothing to wait for."""
    closing = guard_.aclose()
    try:
        closing.send(None)
    except StopIteration:
        return
    closing.close()                     # not reached: nothing in it waits
