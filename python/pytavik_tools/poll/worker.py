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

Replies are matched to their requests device by device unless the bus says
otherwise (``match_reply = "auto"``, the default): a device is read with
``matchReply`` once one of its replies was taken with it; a device whose
replies come with another header (twice refused as strays, on a line that
was quiet before the request) is read without it, and after any failed
read on the bus a wait for a quiet line (:data:`QUIET`, or two reply
windows) takes late answers off the line before such a device is asked.
The bus's figures count the frames set aside as not the answer (strays)
and the late answers taken off the line in those waits (repeats).
"""

from __future__ import annotations

import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from .points import Bus, Device, Point
from .readings import EER, NAN, OK, PORT, Decoder, Reading, Refused
from .schedule import Schedule, phases
from .summary import BusStats

if TYPE_CHECKING:
    import pytavik

RETRY = 1.0   # seconds between two attempts to open a port that failed
QUIET = 0.1   # seconds of silence after a failed read before a device read without matching is asked
SETTLE = 5    # a wait for a quiet line lasts at most this many times its silence
WEDGED = 10.0  # seconds a read may run beyond the link's own bounds before the worker counts as stuck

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


def entries_of(points: Sequence[Tuple[Device, Point]], module: Any) -> List[Entry]:
    asks = _queries(module)
    return [Entry(d, p, asks[p.kind]) for d, p in points]


def _queries(module: Any) -> Dict[str, Callable[[Any, int, int], Union[int, bytes]]]:
    """The link's query of each kind of point."""
    cls = module.RS485
    return {"byte": cls.askByte, "word": cls.askWord, "long": cls.askLong, "data": cls.askData}


class BusWorker:
    """Reads the points of one bus in a thread of its own (see the module's text)."""

    def __init__(self, bus: Bus, points: Sequence[Tuple[Device, Point]], deliver: Deliver,
                 stop: threading.Event, *, module: Any = None, on_event: Optional[Event] = None,
                 clock: Callable[[], float] = time.monotonic, wallclock: Callable[[], float] = time.time,
                 stats: Optional[BusStats] = None):
        if module is None:
            import pytavik as module
        self.bus = bus
        self.module = module
        self.entries = entries_of(points, module)
        self.deliver = deliver
        self.stop = stop
        self.on_event = on_event
        self.clock = clock
        self.wallclock = wallclock
        self.stats = stats if stats is not None else BusStats(bus.name)
        # Wakes the thread from its wait: a new set of points, retirement, the end.
        self._wake = threading.Event()
        self._pending: Optional[List[Entry]] = None
        self._handover = threading.Lock()   # _pending, between the reloading thread and this one
        self._retired = False
        self.ready = threading.Event()      # the port's first opening was tried
        self.due: Optional[float] = None    # the due time waited for, or of the read under way
        # Replies matched to requests, device by device (match_reply = "auto"):
        # True, its replies carry the request's header; False, they do not.
        self._echo: Dict[int, bool] = {}
        self._matching: Optional[bool] = None   # the link's matchReply as last set
        self._unsettled = False                 # a read failed since the line was last quiet
        self._strays = 0                        # frames set aside in the latest query
        window = float(bus.options.get("timeout", 0.1 if bus.network else 0.01))
        self.quiet = max(QUIET, 2 * window)
        # How long a read may take before the worker counts as stuck: the
        # link's reply deadlines of a read and its waits for a quiet line,
        # the connection of a network line, and some slack.
        self.stuck_after = WEDGED + 100 * window + 4 * SETTLE * self.quiet + (
            float(bus.options.get("connectTimeout", 3.0)) if bus.network else 0.0)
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

    def wake(self) -> None:
        """End the wait under way (any thread, a signal handler too)."""
        self._wake.set()

    def update(self, points: Sequence[Tuple[Device, Point]]) -> None:
        """Read these points from now on, on the same grid, with the port as it is."""
        entries = entries_of(points, self.module)
        with self._handover:
            self._pending = entries
        self._wake.set()

    def retire(self) -> None:
        """End the thread after its read under way, close the port, and wait for it."""
        self._retired = True
        self._wake.set()
        self.join()

    def late(self, now: float) -> float:
        """How far behind its schedule the worker is (0 while it waits for a due time)."""
        due = self.due
        return 0.0 if due is None else max(0.0, now - due)

    @property
    def alive(self) -> bool:
        return self.thread is not None and self.thread.is_alive()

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
            self.due = None
            self.ready.set()
            self.close()

    def _schedule(self, start: float, after: Optional[float] = None) -> Schedule[Entry]:
        schedule: Schedule[Entry] = Schedule(start)
        groups: List[Tuple[str, float]] = []
        for e in self.entries:
            if (e.device.name, e.point.every) not in groups:
                groups.append((e.device.name, e.point.every))
        phase = dict(zip(groups, phases(groups)))
        for e in self.entries:
            schedule.add(e, phase[(e.device.name, e.point.every)], e.point.every, after)
        return schedule

    def _poll(self, start: float) -> None:
        schedule = self._schedule(start)
        if self.link is None:
            self._open()
        self.ready.set()
        clock, stop, lateness = self.clock, self.stop, self.stats.lateness
        while True:
            if stop.is_set() or self._retired:
                return
            with self._handover:
                pending, self._pending = self._pending, None
            if pending is not None:
                self.entries = pending
                schedule = self._schedule(start, clock())
            due = schedule.next_due()
            self.due = due
            if due is None:
                self._wake.wait()
                self._wake.clear()
                continue
            wait = due - clock()
            if wait > 0:
                if self._wake.wait(wait):
                    self._wake.clear()
                continue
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
                raw = self._ask(link, entry)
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
        if None in values:        # a value that is not a finite number: that reading failed
            self.stats.failed(device, NAN)
        for (name, unit), value in zip(entry.names, values):
            self.deliver(Reading(now, bus, device, name, value, unit, OK if value is not None else NAN))

    # -- replies matched to requests -----------------------------------------

    def _ask(self, link: Any, entry: Entry) -> Union[int, bytes]:
        """The point's raw answer, matched to its request as the bus and the device allow."""
        if not self.bus.auto_match:
            return self._exchange(link, entry)
        echo = self._echo.get(entry.address)
        if echo is False:
            self._match(link, False)
            if self._unsettled:
                self._settle(link)
            return self._exchange(link, entry)
        self._match(link, True)
        try:
            raw = self._exchange(link, entry)
        except self.module.ErrSignal as e:
            if echo is not None or not self._refused(e):
                raise
            # Nothing but a frame that was not the answer came: a device that
            # answers with another header, or a late answer of another read.
            # Asked again on a quiet line, a refusal again is the device's own.
            if not self._settle(link):
                raise
            self._match(link, True)
            try:
                raw = self._exchange(link, entry)
            except self.module.ErrSignal as again:
                if not self._refused(again):
                    raise
                self._echo[entry.address] = False
                self._event("device %s: its replies do not carry the request's address and command; "
                            "it is read without matching, after a quiet line" % entry.device.name)
                self._match(link, False)
                self._settle(link)
                return self._exchange(link, entry)
        self._echo[entry.address] = True
        return raw

    def _refused(self, error: Any) -> bool:
        """Whether a matched call ended in silence with frames set aside as not its answer."""
        return self._strays > 0 and self._abbreviation(error) == "DSC"

    def _exchange(self, link: Any, entry: Entry) -> Union[int, bytes]:
        """One query; the frames the link set aside meanwhile are counted."""
        strays, fails = link.strayCount, link.failCount
        try:
            return entry.ask(link, entry.address, entry.command)
        finally:
            self._strays = link.strayCount - strays
            self.stats.strays += self._strays
            if link.failCount != fails:
                self._unsettled = True

    def _match(self, link: Any, on: bool) -> None:
        if self._matching is not on:
            link.matchReply = on
            self._matching = on

    def _settle(self, link: Any) -> bool:
        """Wait until the line has been quiet for :attr:`quiet` seconds (at most
        :data:`SETTLE` times that), taking what comes off it; whether it was."""
        self._match(link, False)
        link.resetData()     # the frames set aside for a stream: counted already, as strays
        quiet, clock = self.quiet, self.clock
        deadline = clock() + SETTLE * quiet
        while True:
            left = deadline - clock()
            if left < quiet:
                return False
            try:
                frame = link.readData(quiet)
            except self.module.ErrSignal:      # a damaged frame, a signal's byte
                frame = True
            if frame is None:
                self._unsettled = False
                return True
            self.stats.repeats += 1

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
        self._reset_matching()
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
            self._reset_matching()
            self._event("reconnected to %s" % self.bus.port)

    def _reset_matching(self) -> None:
        """A port opened again: which devices echo the request is found out again."""
        self._echo = {}
        self._matching = None
        self._unsettled = False
