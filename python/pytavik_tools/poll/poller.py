"""The poller: a worker thread per bus, one delivery thread, a summary at the end.

::

    from pytavik_tools.poll import Poller, SQLiteOutput, load

    poller = Poller(load("points.toml"), outputs=[SQLiteOutput("readings.sqlite")],
                    on_reading=lambda r: print(r.device, r.point, r.value, r.status))
    summary = poller.run(seconds=60)        # or poller.start() ... poller.stop(); poller.join()
    print("\\n".join(summary.lines()))

A poller runs once.  :meth:`Poller.stop` may be called from any thread and
from a signal handler: it only sets a flag, and every worker ends after the
read it is making (each read is bounded by its link's reply deadline).
"""

from __future__ import annotations

import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .delivery import LIMIT, Callback, Delivery, EventCallback as OutputEventCallback
from .outputs import Output, OutputFigures, PollerFigures
from .points import PointsFile
from .readings import Reading
from .summary import BusStats, Summary
from .worker import BusWorker

EventCallback = Callable[[str, str], None]   # (bus, what happened)


class Poller(PollerFigures):
    """Reads every point of ``points`` on its schedule into ``outputs`` and ``on_reading``.

    ``on_reading`` is called with each :class:`Reading`, in the delivery
    thread (never in a bus worker), in the order the readings were taken.
    ``on_event(bus, text)`` hears of ports that cannot be opened, that go
    away and come back; it is called in the bus's worker thread.
    ``on_output_event(output, text)`` hears of outputs that are held up,
    lose readings and recover.  Each output (and the callback) has a queue
    of its own of at most ``queue_limit`` readings; the oldest are dropped
    when it is full (the summary counts them)."""

    def __init__(self, points: PointsFile, *, outputs: Sequence[Output] = (),
                 on_reading: Optional[Callback] = None, on_event: Optional[EventCallback] = None,
                 on_output_event: Optional[OutputEventCallback] = None, queue_limit: int = LIMIT,
                 module: Any = None):
        self.points = points
        self._stop = threading.Event()
        self.delivery = Delivery(outputs, [on_reading] if on_reading is not None else [], limit=queue_limit,
                                 on_error=self._stop.set, on_event=on_output_event)
        by_bus: Dict[str, List[Any]] = {}
        for bus, device, point in points.points():
            by_bus.setdefault(bus.name, []).append((device, point))
        self.workers = [BusWorker(points.bus(name), entries, self.delivery.put, self._stop, module=module,
                                  on_event=on_event) for name, entries in by_bus.items()]
        self._started: Optional[float] = None
        self._summary: Optional[Summary] = None
        self.delivery.attach(self)

    def points_file(self) -> PointsFile:
        return self.points

    def bus_stats(self) -> List[BusStats]:
        return [w.stats for w in self.workers]

    def output_figures(self) -> List[OutputFigures]:
        return self.delivery.figures()

    # -- running ---------------------------------------------------------

    def start(self, once: bool = False) -> None:
        """Start the delivery and one worker per bus; returns at once."""
        if self._started is not None:
            raise RuntimeError("a poller runs once")
        self._started = time.monotonic()
        self.delivery.start()
        for w in self.workers:
            w.start(self._started, once)

    def stop(self) -> None:
        """Ask every worker to end after its current read (any thread, a signal handler too)."""
        self._stop.set()

    @property
    def stopping(self) -> bool:
        """Whether :meth:`stop` was called, or an output failed."""
        return self._stop.is_set()

    def join(self) -> Summary:
        """Wait for the workers to end, deliver and flush what waits, close the outputs.

        Returns the summary; raises :class:`~pytavik_tools.poll.delivery.DeliveryError` if an output or
        the callback failed (the summary is then in :attr:`summary`)."""
        for w in self.workers:
            w.join()
        ended = time.monotonic()      # the reads' end: the outputs' drain is not the run's time
        self.delivery.close()
        self._summary = Summary.of([w.stats for w in self.workers], ended - (self._started or ended),
                                   self.delivery.dropped_by_output())
        if self.delivery.error is not None:
            raise self.delivery.error
        return self._summary

    def run(self, seconds: Optional[float] = None) -> Summary:
        """Poll until ``seconds`` have passed or :meth:`stop` is called; then :meth:`join`."""
        self.start()
        try:
            deadline = None if seconds is None else time.monotonic() + seconds
            while not self._stop.is_set():
                remaining = 0.2 if deadline is None else deadline - time.monotonic()
                if remaining <= 0:
                    break
                # Short waits: signal handlers run between them on every interpreter.
                self._stop.wait(min(0.2, remaining))
        finally:
            self.stop()
        return self.join()

    def read_once(self) -> List[Reading]:
        """Read every point once (the buses at the same time), deliver the
        readings to the outputs as well, and return them in the file's order."""
        got: List[Reading] = []
        self.delivery.callbacks.append(got.append)
        self.start(once=True)
        try:
            for w in self.workers:
                w.join()
        finally:
            self.stop()
        self.join()
        order: Dict[Tuple[str, str], int] = {}
        for _, device, point in self.points.points():
            for f in point.fields:
                order[(device.name, f.name)] = len(order)
        return sorted(got, key=lambda r: order.get((r.device, r.point), len(order)))

    @property
    def summary(self) -> Optional[Summary]:
        """The summary, once :meth:`join` has run."""
        return self._summary

