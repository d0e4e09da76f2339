"""One bus, one thread: open the port, read each point when it is due.

A :class:`BusWorker` owns its bus's ``pytavik.RS485`` and nothing else, so
a silent device on one bus never delays another: the link lets go of the
interpreter lock while it waits on the line.  Every read ends as readings
handed to ``deliver``: values, or the failure's code for each value of the
point.  A port that cannot be opened gives ``PORT`` failures at the reads
that fall due and is tried again (at most once a second); a port that goes
away is reopened, by the link itself on a terminal (``reconnect=True``) or
by the worker on a network line (at once if it had worked since it was
opened, else a second later), and every reopening is counted.
"""

from __future__ import annotations

import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from .points import Bus, Device, Point
from .readings import EER, OK, PORT, Decoder, Reading, Refused
from .schedule import Schedule, phases
from .summary import BusStats

if TYPE_CHECKING:
    import pytavik

RETRY = 1.0   # seconds between two attempts to open a port that failed

Deliver = Callable[[Reading], None]
Event = Callable[[str, str], None]       # (bus, what happened)


class Entry:
    """One point of a bus, ready to read."""

    __slots__ = ("device", "point", "address", "command", "ask", "decoder", "names")

    def __init__(self, device: Device, point: Point, ask: Callable[[Any, int, int], Union[int, bytes]]):
        self.device = device
        self.point = point
        self.address = device.address
        self.command = point.command
        self.ask = ask
        self.decoder = Decoder(point)
        self.names: Tuple[Tuple[str, str], ...] = tuple((f.name, f.unit) for f in point.fields)


def _queries(module: Any) -> Dict[str, Callable[[Any, int, int], Union[int, bytes]]]:
    """The link's query of each kind of point."""
    cls = module.RS485
    return {"byte": cls.askByte, "word": cls.askWord, "long": cls.askLong, "data": cls.askData}


class BusWorker:
    """Reads the points of one bus in a thread of its own (see the module's text)."""

    def __init__(self, bus: Bus, points: Sequence[Tuple[Device, Point]], deliver: Deliver,
                 stop: threading.Event, *, module: Any = None, on_event: Optional[Event] = None,
                 clock: Callable[[], float] = time.monotonic, wallclock: Callable[[], float] = time.time):
        if module is None:
            import pytavik as module
        self.bus = bus
        self.module = module
        asks = _queries(module)
        self.entries = [Entry(d, p, asks[p.kind]) for d, p in points]
        self.deliver = deliver
        self.stop = stop
        self.on_event = on_event
        self.clock = clock
        self.wallclock = wallclock
        self.stats = BusStats(bus.name)
        self.link: Optional["pytavik.RS485"] = None
        self._opened = False          # the port was open once: another opening is a reconnection
        self._retry_at = 0.0
        self._last_problem = ""
        self._gone = False            # the link reported a disconnection and reopens by itself
        self._worked = False          # an exchange took place since the port was opened
        self._reopens = 0
        self._options = self._link_options()
        self.thread: Optional[threading.Thread] = None

    # -- the thread --------------------------------------------------------

    def start(self, start: float, once: bool = False) -> None:
        target = self._once if once else self._poll
        self.thread = threading.Thread(target=self._guarded, args=(target, start),
                                       name="pytavik-poll-" + self.bus.name, daemon=True)
        self.thread.start()

    def join(self, timeout: Optional[float] = None) -> None:
        if self.thread is not None:
            self.thread.join(timeout)

    def _guarded(self, target: Callable[[float], None], start: float) -> None:
        try:
            target(start)
        finally:
            self.close()

    def _poll(self, start: float) -> None:
        schedule: Schedule[Entry] = Schedule(start)
        groups: List[Tuple[str, float]] = []
        for e in self.entries:
            if (e.device.name, e.point.every) not in groups:
                groups.append((e.device.name, e.point.every))
        phase = dict(zip(groups, phases(groups)))
        for e in self.entries:
            schedule.add(e, phase[(e.device.name, e.point.every)], e.point.every)
        clock, stop, lateness = self.clock, self.stop, self.stats.lateness
        while True:
            due = schedule.next_due()
            if due is None:
                return
            wait = due - clock()
            if wait > 0:
                if stop.wait(wait):
                    return
                continue
            if stop.is_set():
                return
            due, entry = schedule.pop()
            lateness.add(clock() - due)
            self.read(entry)
            self.stats.skipped += schedule.done(clock())

    def _once(self, start: float) -> None:
        for entry in self.entries:
            if self.stop.is_set():
                return
            self.read(entry)

    def close(self) -> None:
        link, self.link = self.link, None
        if link is not None:
            try:
                link.close()
            except Exception:   # closing restores the port; a port already gone has nothing to restore
                pass

    # -- one read ----------------------------------------------------------

    def read(self, entry: Entry) -> None:
        """Read one point and deliver its readings."""
        m = self.module
        link = self.link if self.link is not None else self._open()
        code = PORT
        if link is not None:
            try:
                raw = entry.ask(link, entry.address, entry.command)
                self._worked = True
            except m.ErrSignal as e:
                self._worked = True
                code = self._abbreviation(e)
            except m.ErrFatal as e:
                self._failed(link, e)
            except ValueError:       # a reply too short to hold data
                code = EER
            except RuntimeError as e:
                self._failed(link, e)
            else:
                try:
                    values = entry.decoder.values(raw)
                except Refused as r:
                    code = r.code
                else:
                    self._delivered(entry, values)
                    return
            finally:
                if self._gone:
                    self._counted_reopen(link)
        self._failure(entry, code)

    def _delivered(self, entry: Entry, values: List[Any]) -> None:
        now = self.wallclock()
        bus, device = self.bus.name, entry.device.name
        self.stats.reads += 1
        for (name, unit), value in zip(entry.names, values):
            self.deliver(Reading(now, bus, device, name, value, unit, OK))

    def _failure(self, entry: Entry, code: str) -> None:
        now = self.wallclock()
        bus, device = self.bus.name, entry.device.name
        self.stats.reads += 1
        self.stats.failed(device, code)
        for name, unit in entry.names:
            self.deliver(Reading(now, bus, device, name, None, unit, code))

    def _abbreviation(self, error: Any) -> str:
        row = self.module.signals.get(getattr(error, "code", None))
        if row is not None:
            return str(row[0])
        text = str(error)
        return text if len(text) == 3 and text.isalpha() and text.isupper() else EER

    # -- the port ----------------------------------------------------------

    def _link_options(self) -> Dict[str, Any]:
        options = dict(self.bus.options)
        mode = options.get("rs485")
        if isinstance(mode, dict):
            options["rs485"] = self.module.RS485Mode(**mode)
        return options

    def _event(self, text: str) -> None:
        if self.on_event is not None:
            self.on_event(self.bus.name, text)

    def _open(self) -> Optional["pytavik.RS485"]:
        now = self.clock()
        if now < self._retry_at:
            return None
        self._retry_at = now + RETRY
        m = self.module
        try:
            link: "pytavik.RS485" = m.RS485(self.bus.port, self.bus.rate, **self._options)
        except (m.ErrFatal, RuntimeError, ValueError, TypeError, OSError) as e:
            problem = "cannot open %s: %s" % (self.bus.port, e)
            if problem != self._last_problem:
                self._last_problem = problem
                self._event(problem + "; trying again every %g s" % RETRY)
            return None
        self.link = link
        self._reopens = link.reopenCount
        self._gone = False
        self._worked = False
        self._last_problem = ""
        if self._opened:
            self.stats.reconnections += 1
            self._event("reconnected to %s" % self.bus.port)
        self._opened = True
        return link

    def _failed(self, link: Any, error: BaseException) -> None:
        """The port failed under a read: the link reopens it by itself, or it is closed to be opened again."""
        m = self.module
        if isinstance(error, m.ErrDisconnected) and link.reconnect:
            if not self._gone:
                self._gone = True
                self._event("%s went away (%s); reopening it at each read" % (self.bus.port, error))
            return
        problem = "%s failed (%s); opening it again" % (self.bus.port, error)
        self._last_problem = problem
        self._event(problem)
        self.close()
        # At once after a port that worked; a server that takes connections
        # only to close them is tried at most once a second.
        self._retry_at = 0.0 if self._worked else self.clock() + RETRY

    def _counted_reopen(self, link: Any) -> None:
        count = link.reopenCount
        if count != self._reopens:
            self.stats.reconnections += count - self._reopens
            self._reopens = count
            self._gone = False
            self._event("reconnected to %s" % self.bus.port)
