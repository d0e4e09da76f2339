"""One output's lane: its bounded queue and the thread that writes it.

The dispatch thread (:mod:`.delivery`) puts every batch of readings in each
lane; the lane's thread hands them to its output alone, in order, at most
:data:`CHUNK` at a time, and flushes it every :data:`FLUSH` seconds (after
every batch for an output that asks for it).  An output that is held up (a
write or a flush that raises an error it calls transient) is tried again
with the same readings, :data:`RETRY` seconds later at first and at most
:data:`RETRY_MAX` apart; meanwhile the queue takes at most ``limit``
readings, and drops (and counts) the oldest beyond.  At the end the lane
writes what waits and gives up at a deadline, counting what is lost.
"""

from __future__ import annotations

import collections
import threading
import time
from typing import Deque, List, Optional, Sequence

from .outputs import Output, OutputFigures
from .readings import Reading

FLUSH = 0.5        # seconds between two flushes of every output
RETRY = 0.2        # seconds before an output that is held up is tried again, at first
RETRY_MAX = 2.0    # ... and at most (the wait doubles at each failure)
STUCK = 3.0        # seconds after which a write or flush that has not returned is a trouble
CHUNK = 5000       # readings handed to an output in one write, at most


def error_text(error: BaseException) -> str:
    """An error as one line, in its own words (an OSError's strerror, without the file name messages give anyway)."""
    if isinstance(error, OSError) and error.strerror:
        text = error.strerror
    else:
        text = str(error) or type(error).__name__
    return " ".join(text.split())


class Lane:
    """One output's queue and the thread that writes it (see the module's text)."""

    def __init__(self, output: Output, name: str, limit: int, thread_name: str):
        self.output = output
        self.name = name
        self.limit = limit
        self.thread_name = thread_name
        self.dropped = 0                  # lost: the queue full, or given up at the end
        self.written = 0
        self.errors = 0
        self.last_write: Optional[float] = None
        self.failure: Optional[str] = None        # the error it is held up by
        self.advice = ""
        self.broken: Optional[BaseException] = None
        self.told: Optional[str] = None           # the trouble told (the dispatch thread's)
        self.loss_told = False                    # readings lost in this trouble were told
        self.told_lost = 0                        # readings lost that were told of (or went on being lost)
        self._queue: Deque[Reading] = collections.deque()
        self._lock = threading.Lock()
        self._wake = threading.Event()
        self._held: List[Reading] = []            # taken from the queue, not yet written
        self._flush_failed = False
        self._unflushed = 0                       # written, not yet flushed
        self._busy_since: Optional[float] = None  # when the write or flush under way began
        self._closing = False
        self._deadline = 0.0
        self.thread: Optional[threading.Thread] = None

    # -- the dispatch thread's side ----------------------------------------

    def put(self, batch: Sequence[Reading]) -> None:
        if self.broken is not None:
            self.dropped += len(batch)
            return
        queue = self._queue
        with self._lock:
            queue.extend(batch)
            over = len(queue) - self.limit
            if over > 0:
                for _ in range(over):
                    queue.popleft()
                self.dropped += over
        self._wake.set()

    def held(self) -> int:
        """Readings in the lane: queued, refused, written and not flushed."""
        with self._lock:
            n = len(self._queue)
        return n + len(self._held) + self._unflushed

    def waiting(self) -> int:
        return self.held() + self.output.unsent()

    def lost(self) -> int:
        return self.dropped + (self.output.dropped() or 0)

    def trouble(self, now: float) -> Optional[str]:
        """What holds the output up now: a failure, a write that does not return, its own problem."""
        if self.failure is not None:
            return self.failure
        since = self._busy_since
        if since is not None and now - since >= STUCK:
            return "a write to %s has not returned for %.0f s" % (self.output.where(), now - since)
        return self.output.problem()

    def figures(self) -> OutputFigures:
        return OutputFigures(self.name, self.written, self.lost(), self.waiting(), self.errors,
                             self.last_write, self.trouble(time.monotonic()))

    def start(self) -> None:
        self.thread = threading.Thread(target=self._run, name=self.thread_name, daemon=True)
        self.thread.start()

    def finish(self, deadline: float) -> None:
        """Write what waits and close: give up on what is still held up at ``deadline`` (monotonic)."""
        self._deadline = deadline
        self._closing = True
        self._wake.set()

    # -- the lane's thread -------------------------------------------------

    def _run(self) -> None:
        delay = RETRY
        flush_at = time.monotonic() + FLUSH
        try:
            while True:
                flush = self._closing or self.output.immediate or time.monotonic() >= flush_at
                went = self._step(flush)
                if self.broken is not None:
                    return
                now = time.monotonic()
                if went:
                    delay = RETRY
                    if flush:
                        flush_at = now + FLUSH
                        if self._closing and not self._queue:
                            return                # all written and flushed
                    if not self._queue:
                        self._wake.wait(max(0.0, flush_at - now))
                else:
                    if self._closing and now >= self._deadline:
                        self._give_up()
                        return
                    pause = delay if not self._closing else min(delay, max(0.0, self._deadline - now))
                    delay = min(delay * 2, RETRY_MAX)
                    time.sleep(pause)
                self._wake.clear()
        finally:
            try:
                self.output.close()
            except Exception as e:
                if self.broken is None and self.failure is None:
                    self.broken = e

    def _step(self, flush: bool) -> bool:
        """Write what waits (or what was refused), flush if ``flush``; False if the output is held up."""
        out = self.output
        try:
            if not self._flush_failed:
                if not self._held:
                    with self._lock:
                        queue = self._queue
                        n = min(len(queue), CHUNK)
                        self._held = [queue.popleft() for _ in range(n)]
                if self._held:
                    self._busy_since = time.monotonic()
                    out.write(self._held)
                    self._unflushed += len(self._held)
                    self._held = []
            if flush or self._flush_failed:
                self._busy_since = time.monotonic()
                try:
                    out.flush()
                except Exception:
                    self._flush_failed = True
                    raise
                self._flush_failed = False
                if self._unflushed:
                    self.written += self._unflushed
                    self._unflushed = 0
                    self.last_write = time.time()
        except Exception as e:
            if not out.transient(e):
                self.broken = e
                return False
            self.errors += 1
            if self.failure is None:
                self.advice = out.advice(e)
            self.failure = "cannot write to %s: %s" % (out.where(), error_text(e))
            return False
        finally:
            self._busy_since = None
        self.failure = None
        return True

    def _give_up(self) -> None:
        """The end of the run came while the output was held up: what it has not taken is lost."""
        with self._lock:
            n = len(self._queue)
            self._queue.clear()
        self.dropped += n + len(self._held) + self._unflushed
        self._held = []
        self._unflushed = 0
        try:
            self.output.discard()
        except Exception:
            pass
