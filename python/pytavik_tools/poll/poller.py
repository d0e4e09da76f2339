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
from .points import Bus, Device, Point, PointsFile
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
        self._module = module
        self._on_event = on_event
        self._stats: Dict[str, BusStats] = {}     # by bus, kept across reloads
        self.workers = [self._worker(points.bus(name), entries) for name, entries in _by_bus(points).items()]
        self._started: Optional[float] = None
        self._summary: Optional[Summary] = None
        self.delivery.attach(self)

    def points_file(self) -> PointsFile:
        return self.points

    def bus_stats(self) -> List[BusStats]:
        return list(self._stats.values())

    def output_figures(self) -> List[OutputFigures]:
        return self.delivery.figures()

    def _worker(self, bus: Bus, entries: List[Tuple[Device, Point]]) -> BusWorker:
        stats = self._stats.setdefault(bus.name, BusStats(bus.name))
        return BusWorker(bus, entries, self.delivery.put, self._stop, module=self._module,
                         on_event=self._on_event, stats=stats)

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
        for w in self.workers:
            w.wake()

    def reload(self, points: PointsFile) -> List[str]:
        """Poll ``points`` from now on, into the same outputs (call it from one
        thread, the one that started the poller).

        A bus whose port, rate and options are the same keeps its port open and
        its worker, which reads the new set of points on the same grid; a bus
        that changed is closed and opened again; a bus that is gone is closed
        and a new one opened.  Returns what changed, one text per bus."""
        if self._started is None or self._stop.is_set():
            raise RuntimeError("only a running poller reloads")
        old = {w.bus.name: w for w in self.workers}
        workers: List[BusWorker] = []
        changes: List[str] = []
        starting: List[Tuple[Bus, List[Tuple[Device, Point]]]] = []
        by_bus = _by_bus(points)
        for name, entries in by_bus.items():
            bus = points.bus(name)
            worker = old.get(name)
            if worker is not None and _same_line(worker.bus, bus):
                del old[name]
                if [(e.device, e.point) for e in worker.entries] != entries:
                    worker.update(entries)
                    changes.append("bus %s: %d point%s, port kept open" % (
                        name, len(entries), "" if len(entries) == 1 else "s"))
                workers.append(worker)
            else:
                changes.append("bus %s: %s %s" % (name, "changed, opening" if worker else "new, opening",
                                                  bus.port) + (" again" if worker else ""))
                starting.append((bus, entries))
        # Every port given up is closed before any is opened: a port may pass
        # from one bus to another.
        for name, worker in old.items():
            worker.retire()
            if name not in by_bus:
                changes.append("bus %s: closed" % name)
        for bus, entries in starting:
            worker = self._worker(bus, entries)
            worker.start(self._started)
            workers.append(worker)
        self.workers = workers
        self.points = points
        if self._stop.is_set():        # stopped meanwhile: the new workers hear it too
            self.stop()
        return changes

    def ready(self, timeout: float) -> bool:
        """Whether every bus has tried to open its port (waits up to ``timeout`` seconds)."""
        deadline = time.monotonic() + timeout
        return all(w.ready.wait(max(0.0, deadline - time.monotonic())) for w in self.workers)

    def keeping_schedule(self) -> bool:
        """Whether every worker is alive and no read has run past what its link allows."""
        now = time.monotonic()
        return all(w.alive and w.late(now) < w.stuck_after for w in self.workers)

    def wait(self, timeout: float) -> bool:
        """Wait up to ``timeout`` seconds for the poller to be stopped; whether it was."""
        return self._stop.wait(timeout)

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
        self._summary = Summary.of(list(self._stats.values()), ended - (self._started or ended),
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


def _by_bus(points: PointsFile) -> Dict[str, List[Tuple[Device, Point]]]:
    by_bus: Dict[str, List[Tuple[Device, Point]]] = {}
    for bus, device, point in points.points():
        by_bus.setdefault(bus.name, []).append((device, point))
    return by_bus


def _same_line(a: Bus, b: Bus) -> bool:
    """Whether two buses open the same port the same way (where they stand in the file aside)."""
    return (a.port, a.rate, dict(a.options)) == (b.port, b.rate, dict(b.options))
