"""From the bus workers to the outputs: a queue and a thread for each output.

The workers only append their readings to a queue; every :data:`PERIOD`
seconds the dispatch thread hands what waits to each output's own
:class:`Lane`: a bounded queue and a thread that writes to that output
alone, in the order the readings were read.  So a slow disk, a locked
database, a broker away or a callback never holds up a read, nor another
output.

An output that is held up (a write or a flush that raises an error it calls
transient) keeps its readings: its lane tries the same readings again, after
:data:`RETRY` seconds at first and at most :data:`RETRY_MAX` seconds apart,
until they go through, in order.  Meanwhile the readings wait in its queue,
at most ``limit`` of them; when that is full the oldest are dropped, and
counted.  At the end of a run an output still held up gets :data:`DRAIN`
seconds more; what it has not taken then is lost, and counted.  An error
that is not transient breaks the output: the run ends, as it does when a
callback raises (:class:`DeliveryError`).

Every trouble is told once through ``on_event(output, text)`` when it starts
(a failed write or flush, a write that has not returned after :data:`STUCK`
seconds, the first reading dropped) and once when it is over.  Every output
is flushed at least every :data:`FLUSH` seconds (the database commits then),
and once more when the delivery closes.
"""

from __future__ import annotations

import collections
import threading
import time
from typing import Callable, Deque, Dict, List, NamedTuple, Optional, Sequence

from .outputs import Figures, Output, sound
from .readings import Reading

PERIOD = 0.1       # seconds between two hand-overs to the outputs
FLUSH = 0.5        # seconds between two flushes of every output
LIMIT = 100_000    # readings waiting for one output, at most
RETRY = 0.2        # seconds before an output that is held up is tried again, at first
RETRY_MAX = 2.0    # ... and at most (the wait doubles at each failure)
STUCK = 3.0        # seconds after which a write or flush that has not returned is told
DRAIN = 5.0        # seconds the end of a run waits for outputs that are held up
CHUNK = 5000       # readings handed to an output in one write, at most

Callback = Callable[[Reading], None]
EventCallback = Callable[[str, str], None]   # (output, what happened)


class DeliveryError(Exception):
    """An output or a callback failed; ``name`` says which, ``error`` is its exception."""

    def __init__(self, name: str, error: BaseException):
        super().__init__("%s: %s" % (name, error))
        self.name = name
        self.error = error


class OutputFigures(NamedTuple):
    """What one output has done so far (as ``/metrics`` shows it)."""

    name: str
    written: int                 # readings flushed
    dropped: int                 # readings lost: its queue full, or given up at the end
    waiting: int                 # readings taken in and not yet written
    errors: int                  # writes and flushes that failed
    last_write: Optional[float]  # when a flush last went through (seconds since the epoch)
    trouble: Optional[str]       # what holds it up now, or None


def error_text(error: BaseException) -> str:
    """An error as one line: its own words (an OSError's strerror, with the file name if it has one)."""
    if isinstance(error, OSError) and error.strerror:
        text = error.strerror
    else:
        text = str(error) or type(error).__name__
    return " ".join(text.split())


class _Callbacks(Output):
    """The ``on_reading`` callbacks, as an output: called with each reading, in order."""

    name = "on_reading"

    def __init__(self, callbacks: List[Callback]):
        self.callbacks = callbacks

    def write(self, readings: Sequence[Reading]) -> None:
        callbacks = self.callbacks
        for r in readings:
            for callback in callbacks:
                callback(r)

    def transient(self, error: BaseException) -> bool:
        return False      # a callback that raises ends the run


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


class Delivery:
    """The queue of the workers, the dispatch thread, and a lane for each output and the callbacks."""

    def __init__(self, outputs: Sequence[Output], callbacks: Sequence[Callback] = (), *, limit: int = LIMIT,
                 period: float = PERIOD, drain: float = DRAIN, on_error: Optional[Callable[[], None]] = None,
                 on_event: Optional[EventCallback] = None):
        self.outputs = list(outputs)
        self.callbacks = list(callbacks)
        self.limit = limit
        self.period = period
        self.drain = drain
        self.on_error = on_error
        self.on_event = on_event
        self.dropped = 0                  # readings dropped from the workers' queue (outputs far behind)
        self.delivered = 0
        self.error: Optional[DeliveryError] = None
        self.lanes: List[Lane] = []
        # The workers' queue is only emptied into the lanes, which never
        # wait: its bound is a guard, as large as the outputs' own.
        self._bound = max(limit, LIMIT)
        self._queue: Deque[Reading] = collections.deque(maxlen=self._bound)
        self._full = threading.Lock()     # counts the drops of several workers exactly
        self._closing = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._made = False

    def put(self, reading: Reading) -> None:
        """Queue a reading (any thread); the oldest goes when the queue is full."""
        queue = self._queue
        if len(queue) >= self._bound:
            with self._full:
                self.dropped += 1
        queue.append(reading)

    def attach(self, figures: Figures) -> None:
        """Let every output see the poller's figures (``/metrics``)."""
        for out in self.outputs:
            out.attach(figures)

    def _make_lanes(self) -> None:
        if self._made:
            return
        self._made = True
        names: Dict[str, int] = {}
        for out in self.outputs:
            n = names[out.name] = names.get(out.name, 0) + 1
            name = out.name if n == 1 else "%s#%d" % (out.name, n)
            self.lanes.append(Lane(out, name, self.limit, "pytavik-poll-" + name))
        if self.callbacks:
            self.lanes.append(Lane(_Callbacks(self.callbacks), "on_reading", self.limit, "pytavik-poll-delivery"))

    def start(self) -> None:
        self._make_lanes()
        for lane in self.lanes:
            lane.start()
        self._thread = threading.Thread(target=self._run, name="pytavik-poll-dispatch", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._closing.wait(self.period):
            self.dispatch()
            self.watch()
        self._finish()

    def _finish(self) -> None:
        self._make_lanes()
        self.dispatch()
        deadline = time.monotonic() + self.drain
        for lane in self.lanes:
            if lane.thread is None:
                lane.start()
            lane.finish(deadline)
        # A lane gives up at the deadline (and its output's close may take as
        # long again: a broker's drain); one whose write never returns (a
        # pipe nobody reads) is left behind.
        for lane in self.lanes:
            while lane.thread is not None and lane.thread.is_alive() and time.monotonic() < deadline + self.drain + 1:
                lane.thread.join(self.period)
                self.watch(ending=True)
            if lane.thread is not None and lane.thread.is_alive():
                lane.dropped += lane.held()
                self._tell(lane.name, "a write to %s has not returned by the end" % lane.output.where())
        self.watch(ending=True)

    def dispatch(self) -> None:
        """Hand what waits to every lane."""
        queue = self._queue
        n = len(queue)
        if not n:
            return
        batch = [sound(queue.popleft()) for _ in range(n)]
        self.delivered += n
        for lane in self.lanes:
            lane.put(batch)

    def watch(self, ending: bool = False) -> None:
        """Tell of troubles that begin or end and of readings lost; note a broken output.

        While the run ends (``ending``), only what is lost then is told."""
        now = time.monotonic()
        for lane in self.lanes:
            if lane.broken is not None:
                if self.error is None:
                    self.error = DeliveryError(lane.output.name, lane.broken)
                    if self.on_error is not None:
                        self.on_error()
                continue
            if not ending:
                trouble = lane.trouble(now)
                if trouble is not None and lane.told is None:
                    lane.told = trouble
                    advice = "; " + lane.advice if lane.failure is not None and lane.advice else ""
                    self._tell(lane.name, "%s%s; its readings wait (%d at most)" % (trouble, advice, lane.limit))
                elif trouble is None and lane.told is not None:
                    lane.told = None
                    lane.loss_told = False
                    self._tell(lane.name, "writing to %s again" % lane.output.where())
            lost = lane.lost()
            if lost > lane.told_lost:
                if ending:
                    n = lost - lane.told_lost
                    self._tell(lane.name, "%d reading%s for %s could not be written before the end: lost"
                               % (n, "" if n == 1 else "s", lane.output.where()))
                elif not lane.loss_told:
                    lane.loss_told = True
                    self._tell(lane.name, "readings are being lost: more than %d waited for %s; the oldest go first"
                               % (lane.limit, lane.output.where()))
                lane.told_lost = lost

    def _tell(self, name: str, text: str) -> None:
        if self.on_event is not None:
            self.on_event(name, text)

    def close(self) -> None:
        """Deliver what waits, flush and close every output (each in its own
        thread; they have ended, or been given up, when this returns)."""
        self._closing.set()
        if self._thread is not None:
            self._thread.join()
        else:
            self._finish()

    def figures(self) -> List[OutputFigures]:
        return [lane.figures() for lane in self.lanes if not isinstance(lane.output, _Callbacks)]

    def dropped_by_output(self) -> Dict[str, int]:
        """Readings dropped: from the workers' queue, and by each output and the callbacks."""
        out: Dict[str, int] = {"queue": self.dropped}
        for lane in self.lanes:
            out[lane.name] = lane.dropped + (lane.output.dropped() or 0)
        return out
