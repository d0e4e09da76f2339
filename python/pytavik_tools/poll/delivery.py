"""From the bus workers to the outputs: a queue and a thread for each output.

The workers only append their readings to a queue; every :data:`PERIOD`
seconds the dispatch thread hands what waits to each output's own
:class:`Lane`: a bounded queue and a thread that writes to that output
alone, in the order the readings were read.  So a slow disk, a locked
database, a broker away or a callback never holds up a read, nor another
output.

An output that is held up (a write or a flush that raises an error it calls
transient) keeps its readings: its lane tries the same readings again, after
:data:`.lane.RETRY` seconds at first and at most :data:`.lane.RETRY_MAX` seconds apart,
until they go through, in order.  Meanwhile the readings wait in its queue,
at most ``limit`` of them; when that is full the oldest are dropped, and
counted.  At the end of a run an output still held up gets :data:`DRAIN`
seconds more; what it has not taken then is lost, and counted.  An error
that is not transient breaks the output: the run ends, as it does when a
callback raises (:class:`DeliveryError`).

Every trouble is told once through ``on_event(output, text)`` when it starts
(a failed write or flush, a write that has not returned after :data:`.lane.STUCK`
seconds, the first reading dropped) and once when it is over.  Every output
is flushed at least every :data:`.lane.FLUSH` seconds (the database commits then),
and once more when the delivery closes.
"""

from __future__ import annotations

import collections
import threading
import time
from typing import Callable, Deque, Dict, List, Optional, Sequence

from .lane import Lane
from .outputs import Output, OutputFigures, PollerFigures, sound
from .readings import Reading

PERIOD = 0.1       # seconds between two hand-overs to the outputs
LIMIT = 100_000    # readings waiting for one output, at most
DRAIN = 5.0        # seconds the end of a run waits for outputs that are held up

Callback = Callable[[Reading], None]
EventCallback = Callable[[str, str], None]   # (output, what happened)


class DeliveryError(Exception):
    """An output or a callback failed; ``name`` says which, ``error`` is its exception."""

    def __init__(self, name: str, error: BaseException):
        super().__init__("%s: %s" % (name, error))
        self.name = name
        self.error = error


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

    def attach(self, figures: PollerFigures) -> None:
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
