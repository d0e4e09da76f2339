"""The points file: which values to read, from which devices, how often.

A points file is TOML::

    [[bus]]
    name = "main"
    port = "/dev/ttyUSB0"      # or socket://HOST:PORT, rfc2217://HOST:PORT
    rate = 115                 # kbit/s, or bit/s (115200)
    match_reply = "auto"       # the default; and the other options of pytavik.RS485

    [[device]]
    name = "boiler"
    bus = "main"               # may be left out when there is one bus
    address = 1

      [[device.point]]
      name = "temperature"
      command = 0x13
      kind = "word"            # byte | word | long | data
      every = 1.0              # seconds
      scale = 0.1              # value = raw * scale + offset
      offset = 0
      unit = "°C"

:func:`load` reads one into a :class:`PointsFile`, or raises
:class:`PointsError` holding every problem found, each with its line
(``FILE:LINE: what is wrong``).  The ``[[bus]]`` tables may be left out
altogether: the devices are then on one bus, ``main``, on ``$PYTAVIK_PORT``.
"""

from __future__ import annotations

import difflib
import math
import os
import re
import struct
import sys
import unicodedata
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from .. import rates
from .locate import Lines, Path, key_lines, too_deep

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - the interpreters before 3.11 (PyPy 3.9)
    import tomli as tomllib

KINDS = ("byte", "word", "long", "data")
DEFAULT_BUS = "main"
DEFAULT_RATE = rates.DEFAULT_KBPS          # kbit/s
RATES_KBPS, RATES_BPS = rates.RATES_KBPS, rates.RATES_BPS
DEFAULT_EVERY = 1.0                      # seconds
EVERY_RANGE = (0.001, 86400.0)           # from a millisecond to a day
MAX_TIMEOUT = 10.0                       # the link's longest reply window, seconds
MAX_CONNECT_TIMEOUT = 600.0              # the link's longest connection wait, seconds
MAX_DATA = 31                            # the most a data reply carries, bytes
MAX_NAME = 64
AUTO = "auto"                            # match_reply's default
MAX_NESTING = 32                         # arrays and inline tables within each other, at most
PORT_VARIABLE = "PYTAVIK_PORT"
FALLBACK_PORT = "/dev/ttyUSB0"

Number = Union[int, float]


class Problem(NamedTuple):
    """One thing wrong with a points file, at its line."""

    file: str
    line: int
    text: str

    def __str__(self) -> str:
        if not self.line:                 # the file as a whole: it cannot be read
            return "%s: %s" % (self.file, self.text)
        return "%s:%d: %s" % (self.file, self.line, self.text)


class PointsError(ValueError):
    """A points file that cannot be used; ``problems`` holds each thing wrong with it."""

    def __init__(self, problems: Sequence[Problem]):
        super().__init__("\n".join(str(p) for p in problems))
        self.problems: Tuple[Problem, ...] = tuple(problems)


# ------------------------------------------------------------ the model

@dataclass(frozen=True)
class Bus:
    """One bus: a port, its rate and the options of ``pytavik.RS485``."""

    name: str
    port: str
    rate: int                      # kbit/s, as pytavik.RS485 takes it
    options: Mapping[str, Any]     # keyword options of pytavik.RS485
    line: int = 0

    @property
    def network(self) -> bool:
        """Whether the bus is behind a serial device server (socket://, rfc2217://)."""
        return self.port.startswith(NETWORK_SCHEMES)

    @property
    def auto_match(self) -> bool:
        """Whether the poller finds out for itself which devices' replies can be
        matched to their requests (``match_reply = "auto"``, the default)."""
        return "matchReply" not in self.options


@dataclass(frozen=True)
class Field:
    """One value a point gives: a whole word, or one field of a data block."""

    name: str                      # the reading's name: the point's, or POINT.FIELD
    scale: Number = 1
    offset: Number = 0
    unit: str = ""


@dataclass(frozen=True)
class Point:
    """A value (or a block of values) that one query reads."""

    name: str
    command: int
    kind: str                      # byte | word | long | data
    every: float                   # seconds
    fields: Tuple[Field, ...]      # the readings it gives: one, or one per data field
    format: Optional[str] = None   # data: the struct format, with its byte order
    line: int = 0


@dataclass(frozen=True)
class Device:
    name: str
    bus: str
    address: int
    points: Tuple[Point, ...]
    line: int = 0


@dataclass(frozen=True)
class PointsFile:
    """A points file that passed every check."""

    path: str
    buses: Tuple[Bus, ...]
    devices: Tuple[Device, ...]

    def bus(self, name: str) -> Bus:
        for b in self.buses:
            if b.name == name:
                return b
        raise KeyError(name)

    def points(self) -> Iterator[Tuple[Bus, Device, Point]]:
        """Every point with its device and bus, in the file's order."""
        for device in self.devices:
            bus = self.bus(device.bus)
            for point in device.points:
                yield bus, device, point

    def reads_per_second(self) -> float:
        return sum(1.0 / p.every for _, _, p in self.points())

    def describe(self) -> str:
        """One line: how many buses, devices, points and reads a second."""
        points = sum(len(d.points) for d in self.devices)
        readings = sum(len(p.fields) for _, _, p in self.points())
        text = "%d bus%s, %d device%s, %d point%s" % (
            len(self.buses), "" if len(self.buses) == 1 else "es", len(self.devices),
            "" if len(self.devices) == 1 else "s", points, "" if points == 1 else "s")
        if readings != points:
            text += " (%d readings)" % readings
        return text + ", %s reads/s" % _figure(self.reads_per_second())


NETWORK_SCHEMES = ("socket://", "rfc2217://")


def _figure(value: float) -> str:
    return ("%.3f" % value).rstrip("0").rstrip(".")


# ------------------------------------------------------------ the keys

# The options of pytavik.RS485 a [[bus]] takes, by their key in the file.
BUS_OPTIONS = {
    "timeout": "timeout", "low_latency": "lowLatency", "echo": "echo", "exclusive": "exclusive",
    "match_reply": "matchReply", "reconnect": "reconnect", "connect_timeout": "connectTimeout",
    "rs485": "rs485",
}
# Options that mean nothing on a network line (the link refuses them there).
TERMINAL_ONLY = ("low_latency", "exclusive", "reconnect", "rs485")
BUS_KEYS = ("name", "port", "rate") + tuple(BUS_OPTIONS)
DEVICE_KEYS = ("name", "bus", "address", "point")
POINT_KEYS = ("name", "command", "kind", "every", "scale", "offset", "unit", "format", "fields")
# The fields of pytavik.RS485Mode, by their key in a bus's rs485 table.
RS485_MODE = {
    "rts_on_send": ("rtsOnSend", bool), "rts_after_send": ("rtsAfterSend", bool),
    "delay_before_send": ("delayBeforeSend", int), "delay_after_send": ("delayAfterSend", int),
    "rx_during_tx": ("rxDuringTx", bool), "terminate_bus": ("terminateBus", bool),
}
TOP_KEYS = ("bus", "device")

_NAME = re.compile(r"[\w-]+\Z")
# What struct gives for a format's codes that are not numbers.
_NOT_NUMBERS = re.compile(r"[spcPnN]")


def _kind_of(value: Any) -> str:
    """A value's type as the file's author would say it."""
    if isinstance(value, bool):
        return "true/false"
    if isinstance(value, int):
        return "a whole number"
    if isinstance(value, float):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "an array"
    return "a date or time"


class _Checker:
    """Collects the problems of one file, each at the line of the key concerned."""

    def __init__(self, file: str, lines: Lines):
        self.file = file
        self.lines = lines
        self.problems: List[Problem] = []

    def problem(self, path: Path, text: str) -> None:
        self.problems.append(Problem(self.file, self.lines.of(path), text))

    def keys(self, table: Mapping[str, Any], path: Path, known: Sequence[str], what: str) -> None:
        for key in table:
            if key not in known:
                close = difflib.get_close_matches(key, known, 1)
                hint = "did you mean %r?" % close[0] if close else "known keys: " + ", ".join(known)
                self.problem(path + (key,), "unknown key %r in %s (%s)" % (key, what, hint))

    def typed(self, table: Mapping[str, Any], path: Path, key: str, want: Callable[[Any], bool],
              what: str) -> Any:
        """The value of ``key`` if it is there and of the right type, else None (a problem noted)."""
        if key not in table:
            return None
        value = table[key]
        if not want(value):
            self.problem(path + (key,), "%s must be %s, not %s" % (key, what, _kind_of(value)))
            return None
        return value

    def name(self, table: Mapping[str, Any], path: Path, what: str, required: bool = True) -> Optional[str]:
        value = self.typed(table, path, "name", _is_str, "a string")
        if value is None:
            if required and "name" not in table:
                self.problem(path, "%s has no name" % what)
            return None
        if not _NAME.match(value) or len(value) > MAX_NAME:
            self.problem(path + ("name",), "name %r: use letters, digits, '_' and '-' only "
                                           "(at most %d)" % (value, MAX_NAME))
            return None
        return str(value)

    def integer(self, table: Mapping[str, Any], path: Path, key: str, low: int, high: int,
                required: bool, what: str, hex: bool = True) -> Optional[int]:
        value = self.typed(table, path, key, _is_int, "a whole number")
        if value is None:
            if required and key not in table:
                self.problem(path, "%s has no %s" % (what, key))
            return None
        if not low <= value <= high:
            self.problem(path + (key,), "%s %s is out of range %d..%d%s"
                         % (key, _shown(value), low, high, " (0x%02x..0x%02x)" % (low, high) if hex else ""))
            return None
        assert isinstance(value, int)
        return value

    def number(self, table: Mapping[str, Any], path: Path, key: str, low: float, high: float,
               low_open: bool = False) -> Optional[float]:
        value = self.typed(table, path, key, _is_number, "a number")
        if value is None:
            return None
        bad = not _finite(value) or value > high or (value <= low if low_open else value < low)
        if bad:
            self.problem(path + (key,), "%s %s is out of range: it must be %s %s and at most %s" % (
                key, _shown(value), "above" if low_open else "at least", _figure(low), _figure(high)))
            return None
        return float(value)


    def printable(self, path: Path, key: str, value: str) -> bool:
        """Whether a text that reaches terminals, files and lines of the outputs has no
        character that acts on a terminal or breaks a line (a problem noted if it has)."""
        bad = _control(value)
        if bad is not None:
            self.problem(path, "%s %r holds the control character U+%04X: a %s is written as it is, "
                               "to terminals and files" % (key, value, ord(bad), key))
        return bad is None


def _control(text: str) -> Optional[str]:
    """The first character of ``text`` that is a control or format character, or
    ends a line (escape codes, a line feed, a direction override), if any."""
    for c in text:
        if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp"):
            return c
    return None


def _finite(v: Union[int, float]) -> bool:
    """A number a float can hold (an integer of any size compares exactly)."""
    return math.isfinite(v) if isinstance(v, float) else -sys.float_info.max <= v <= sys.float_info.max


def _shown(v: Union[int, float]) -> str:
    """A number as a problem shows it: whole when short, else its size."""
    if isinstance(v, int) and v.bit_length() > 64:
        return "of %d bits" % v.bit_length()
    return str(v)


def _is_str(v: Any) -> bool:
    return isinstance(v, str)


def _is_int(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _is_bool(v: Any) -> bool:
    return isinstance(v, bool)


def _is_table(v: Any) -> bool:
    return isinstance(v, dict)


def _is_tables(v: Any) -> bool:
    return isinstance(v, list) and all(isinstance(t, dict) for t in v)


# ------------------------------------------------------------ reading and checking

def default_port(environ: Optional[Mapping[str, str]] = None) -> str:
    """The port of a bus without one: ``$PYTAVIK_PORT`` if set, else /dev/ttyUSB0."""
    environ = os.environ if environ is None else environ
    return environ.get(PORT_VARIABLE) or FALLBACK_PORT


def load(path: Union[str, "os.PathLike[str]"], environ: Optional[Mapping[str, str]] = None) -> PointsFile:
    """Read and check the points file at ``path``.

    Raises :class:`PointsError` with every problem found (a file that
    cannot be read is one problem, at no line).  ``environ`` gives
    ``$PYTAVIK_PORT`` for a bus without a port (default: the process's)."""
    name = os.fspath(path)
    try:
        with open(name, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise PointsError([Problem(name, 0, "no such file")]) from None
    except OSError as e:
        raise PointsError([Problem(name, 0, "cannot read the file: %s" % (e.strerror or e))]) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data[:e.start].count(b"\n") + 1
        raise PointsError([Problem(name, line, "not UTF-8 text: %s" % e.reason)]) from None
    return loads(text, name, environ)


_AT_LINE = re.compile(r"\s*\(at line (\d+), column (\d+)\)\s*$")
_AT_END = re.compile(r"\s*\(at end of document\)\s*$")


def loads(text: str, file: str = "<points>", environ: Optional[Mapping[str, str]] = None) -> PointsFile:
    """Check the points file ``text`` (named ``file`` in the problems); see :func:`load`."""
    deep = too_deep(text, MAX_NESTING)
    if deep:
        raise PointsError([Problem(file, deep, "arrays or inline tables nested more than %d deep"
                                   % MAX_NESTING)])
    try:
        document = tomllib.loads(text)
    except (RecursionError, MemoryError, ValueError, OverflowError) as e:
        if isinstance(e, tomllib.TOMLDecodeError):
            raise PointsError([_toml_problem(file, text, e)]) from None
        # What the reader cannot take beyond TOML's own errors: one line all the same.
        raise PointsError([Problem(file, 1, "the TOML reader cannot take the file (%s)"
                                   % type(e).__name__)]) from None
    check = _Checker(file, key_lines(text))
    points = _check(document, check, file, environ)
    if check.problems or points is None:
        raise PointsError(sorted(check.problems, key=lambda p: p.line))
    return points


def _toml_problem(file: str, text: str, e: Exception) -> Problem:
    """The reader's error at its line."""
    message = str(e)
    m = _AT_LINE.search(message)
    if m:
        line = int(m.group(1))
        message = message[:m.start()] + " (column %s)" % m.group(2)
    else:
        line = text.count("\n") + 1 if _AT_END.search(message) else 1
        message = _AT_END.sub(" (at the end of the file)", message)
    return Problem(file, line, "not valid TOML: " + message)


def _check(doc: Dict[str, Any], check: _Checker, file: str,
           environ: Optional[Mapping[str, str]]) -> Optional[PointsFile]:
    check.keys(doc, (), TOP_KEYS, "the file")
    buses_raw = check.typed(doc, (), "bus", _is_tables, "an array of tables ([[bus]])") or []
    devices_raw = check.typed(doc, (), "device", _is_tables, "an array of tables ([[device]])") or []

    # Names and addresses are compared even where a table has problems of its
    # own, so that one run of --check reports every problem of the file.
    buses: List[Bus] = []
    seen_buses: Dict[str, int] = {}
    named: Dict[str, int] = {}
    for i, table in enumerate(buses_raw):
        bus = _check_bus(table, ("bus", i), check, len(buses_raw) > 1, environ)
        name = bus.name if bus is not None else _given_name(table)
        if name is not None:
            if name in named:
                check.problem(("bus", i, "name"), "bus %r is named twice (first at line %d)" % (name, named[name]))
                continue
            named[name] = check.lines.of(("bus", i))
        if bus is not None:
            seen_buses[bus.name] = bus.line
            buses.append(bus)
    if not buses_raw:
        buses.append(Bus(DEFAULT_BUS, default_port(environ), DEFAULT_RATE, _default_options(False)))
        seen_buses[DEFAULT_BUS] = 0
    bus_names = [n for n in seen_buses]
    # Buses declared with a problem of their own: a device on one is not told again.
    broken = [t["name"] for t in buses_raw if isinstance(t.get("name"), str) and t["name"] not in seen_buses]

    devices: List[Device] = []
    device_names: Dict[str, int] = {}
    addresses: Dict[Tuple[str, int], Tuple[str, int]] = {}
    for i, table in enumerate(devices_raw):
        path = ("device", i)
        device = _check_device(table, path, check, bus_names, broken, len(buses_raw))
        name, bus_name, address = ((device.name, device.bus, device.address) if device is not None
                                   else _identity(table, bus_names))
        line = check.lines.of(path)
        twice = False
        if name is not None:
            if name in device_names:
                check.problem(path + ("name",) if "name" in table else path + ("address",),
                              "device %r is named twice (first at line %d)" % (name, device_names[name]))
                twice = True
            else:
                device_names[name] = line
        if bus_name is not None and address is not None:
            if (bus_name, address) in addresses:
                other, first = addresses[(bus_name, address)]
                check.problem(path + ("address",), "address %d on bus %r is already device %r (line %d)"
                              % (address, bus_name, other, first))
                twice = True
            else:
                addresses[(bus_name, address)] = (name or str(address), line)
        if device is not None and not twice:
            devices.append(device)
    if not devices_raw and not check.problems:
        check.problem((), "nothing to poll: the file has no [[device]] with a [[device.point]]")
    if check.problems:
        return None
    return PointsFile(file, tuple(buses), tuple(devices))


def _given_name(table: Mapping[str, Any]) -> Optional[str]:
    """The table's name when it is a good one (its problems are told elsewhere)."""
    name = table.get("name")
    return name if isinstance(name, str) and _NAME.match(name) and len(name) <= MAX_NAME else None


def _identity(table: Mapping[str, Any], buses: List[str]) -> Tuple[Optional[str], Optional[str], Optional[int]]:
    """A device's name, bus and address as far as they are good, for a device
    with problems of its own: the names and addresses of the others are still
    compared with them."""
    given = table.get("address")
    address: Optional[int] = None
    if isinstance(given, int) and not isinstance(given, bool) and 0 <= given <= 255:
        address = given
    name = _given_name(table) if "name" in table else None if address is None else str(address)
    bus = table.get("bus")
    if "bus" not in table and len(buses) == 1:
        bus = buses[0]
    return name, bus if isinstance(bus, str) else None, address


def _default_options(network: bool) -> Dict[str, Any]:
    """A bus's options before the file's own: on a terminal, claimed and reconnected."""
    return {} if network else {"exclusive": True, "reconnect": True}


def _check_bus(table: Dict[str, Any], path: Path, check: _Checker, several: bool,
               environ: Optional[Mapping[str, str]]) -> Optional[Bus]:
    before = len(check.problems)
    check.keys(table, path, BUS_KEYS, "[[bus]]")
    name = check.name(table, path, "[[bus]]", required=several)
    if name is None and "name" not in table and not several:
        name = DEFAULT_BUS
    port = check.typed(table, path, "port", _is_str, "a string")
    if port is None:
        port = default_port(environ)
    elif not port or "\0" in port:
        check.problem(path + ("port",), "port %r is not a device path or URL" % port)
    else:
        check.printable(path + ("port",), "port", port)
    rate = DEFAULT_RATE
    given = check.typed(table, path, "rate", _is_int, "a whole number")
    if given is not None:
        if given in RATES_KBPS:
            rate = given
        elif given in RATES_BPS:
            rate = RATES_KBPS[RATES_BPS.index(given)]
        else:
            check.problem(path + ("rate",), "rate %s is not a rate of the bus: use 115, 230, 460 or 921 "
                                            "(kbit/s), or 115200, 230400, 460800 or 921600 (bit/s)" % _shown(given))
    network = isinstance(port, str) and port.startswith(NETWORK_SCHEMES)
    options = _default_options(network)
    for key in ("low_latency", "echo", "exclusive", "reconnect"):
        value = check.typed(table, path, key, _is_bool, "true or false")
        if value is not None:
            options[BUS_OPTIONS[key]] = value
    # "auto" (the default) leaves matchReply out: the worker decides it device by device.
    match = table.get("match_reply", AUTO)
    if isinstance(match, bool):
        options["matchReply"] = match
    elif match != AUTO:
        check.problem(path + ("match_reply",), 'match_reply must be true, false or "auto", not %s'
                      % (repr(match) if isinstance(match, str) else _kind_of(match)))
    timeout = check.number(table, path, "timeout", 0.0, MAX_TIMEOUT, low_open=True)
    if timeout is not None:
        options["timeout"] = timeout
    connect = check.number(table, path, "connect_timeout", 0.0, MAX_CONNECT_TIMEOUT, low_open=True)
    if connect is not None:
        options["connectTimeout"] = connect
    if "rs485" in table:
        mode = _check_rs485(table["rs485"], path + ("rs485",), check)
        if mode is not None:
            options["rs485"] = mode
    if network:
        for key in TERMINAL_ONLY:
            if key in table and table[key] is not False:
                check.problem(path + (key,), "%s means nothing on a network line (%s)" % (key, port))
    if len(check.problems) > before or name is None:
        return None
    return Bus(name, port, rate, options, check.lines.of(path))


def _check_rs485(value: Any, path: Path, check: _Checker) -> Union[None, bool, Dict[str, Any]]:
    """A bus's rs485: true/false, or a table of the mode's fields (made into RS485Mode at opening)."""
    if isinstance(value, bool):
        return value
    if not isinstance(value, dict):
        check.problem(path, "rs485 must be true/false or a table, not %s" % _kind_of(value))
        return None
    check.keys(value, path, tuple(RS485_MODE), "rs485")
    mode: Dict[str, Any] = {}
    for key, (option, kind) in RS485_MODE.items():
        if key not in value:
            continue
        if kind is bool:
            flag = check.typed(value, path, key, _is_bool, "true or false")
            if flag is not None:
                mode[option] = flag
        else:
            delay = check.integer(value, path, key, 0, 100, False, "rs485", hex=False)
            if delay is not None:
                mode[option] = delay
    return mode


def _check_device(table: Dict[str, Any], path: Path, check: _Checker, buses: List[str], broken: List[str],
                  declared_buses: int) -> Optional[Device]:
    before = len(check.problems)
    check.keys(table, path, DEVICE_KEYS, "[[device]]")
    address = check.integer(table, path, "address", 0, 255, True, "[[device]]")
    name = check.name(table, path, "[[device]]", required=False)
    if name is None and "name" not in table and address is not None:
        name = str(address)
    bus = check.typed(table, path, "bus", _is_str, "a string")
    if bus is None and "bus" not in table:
        if len(buses) == 1:
            bus = buses[0]
        elif declared_buses > 1:
            check.problem(path, "[[device]] has no bus, and the file has %d: name one of %s"
                          % (declared_buses, ", ".join(buses)))
    elif bus in broken:
        bus = None
    elif bus is not None and bus not in buses:
        check.problem(path + ("bus",), "bus %r does not exist (%s)" % (
            bus, "buses: " + ", ".join(buses) if buses else "the file declares no valid bus"))
        bus = None
    raw_points = check.typed(table, path, "point", _is_tables, "an array of tables ([[device.point]])")
    points: List[Point] = []
    if raw_points is None and "point" not in table:
        check.problem(path, "device %s has no point: add [[device.point]] tables" % (repr(name) if name else ""))
    names: Dict[str, int] = {}
    for j, raw in enumerate(raw_points or []):
        point = _check_point(raw, path + ("point", j), check)
        given = _given_name(raw)
        taken = [f.name for f in point.fields] if point is not None else [given] if given is not None else []
        for field in taken:
            if field in names:
                check.problem(path + ("point", j, "name"), "point %r is named twice in device %s (first at line %d)"
                              % (field, repr(name) if name else "", names[field]))
            names.setdefault(field, check.lines.of(path + ("point", j)))
        if point is not None:
            points.append(point)
    if len(check.problems) > before or name is None or bus is None or address is None:
        return None
    return Device(name, bus, address, tuple(points), check.lines.of(path))


def _check_point(table: Dict[str, Any], path: Path, check: _Checker) -> Optional[Point]:
    before = len(check.problems)
    check.keys(table, path, POINT_KEYS, "[[device.point]]")
    name = check.name(table, path, "[[device.point]]")
    command = check.integer(table, path, "command", 0, 255, True, "[[device.point]]")
    kind = check.typed(table, path, "kind", _is_str, "a string")
    if kind is None and "kind" not in table:
        check.problem(path, "[[device.point]] has no kind (one of %s)" % ", ".join(KINDS))
    elif kind is not None and kind not in KINDS:
        check.problem(path + ("kind",), "kind %r is none of %s" % (kind, ", ".join(KINDS)))
        kind = None
    every = check.number(table, path, "every", EVERY_RANGE[0], EVERY_RANGE[1])
    if every is None and "every" not in table:
        every = DEFAULT_EVERY

    fmt: Optional[str] = None
    field_names: List[str] = []
    if kind == "data":
        fmt, field_names = _check_format(table, path, check)
    elif kind is not None:
        for key in ("format", "fields"):
            if key in table:
                check.problem(path + (key,), "%s goes with kind = \"data\" only" % key)
    count = max(1, len(field_names))
    scales = _per_field(table, path, check, "scale", count, _is_number, "a number", 1)
    offsets = _per_field(table, path, check, "offset", count, _is_number, "a number", 0)
    units = _per_field(table, path, check, "unit", count, _is_str, "a string", "")
    if len(check.problems) > before or name is None or command is None or kind is None or every is None:
        return None
    if kind == "data":
        fields = tuple(Field("%s.%s" % (name, f), scales[k], offsets[k], units[k])
                       for k, f in enumerate(field_names))
    else:
        fields = (Field(name, scales[0], offsets[0], units[0]),)
    return Point(name, command, kind, every, fields, fmt, check.lines.of(path))


def _check_format(table: Dict[str, Any], path: Path, check: _Checker) -> Tuple[Optional[str], List[str]]:
    """A data point's struct format (with its byte order) and field names."""
    fmt = check.typed(table, path, "format", _is_str, "a string")
    names = check.typed(table, path, "fields", lambda v: isinstance(v, list) and all(isinstance(n, str) for n in v),
                        "an array of strings")
    if "format" not in table or "fields" not in table:
        check.problem(path, "kind = \"data\" needs format (a struct format, such as \"<hH\") and "
                            "fields (a name for each value)")
        return None, []
    if fmt is None or names is None:
        return None, []
    full = fmt if fmt[:1] in ("<", ">", "!", "=", "@") else "<" + fmt
    try:
        layout = struct.Struct(full)
        values = layout.unpack(bytes(layout.size))
    except struct.error as e:
        check.problem(path + ("format",), "format %r is not a struct format: %s" % (fmt, e))
        return None, []
    if _NOT_NUMBERS.search(full.lstrip("<>!=@")) or not all(isinstance(v, (int, float)) for v in values):
        check.problem(path + ("format",), "format %r: every value must be a number (no s, p, c, P, n, N)" % fmt)
        return None, []
    if not 0 < layout.size <= MAX_DATA:
        check.problem(path + ("format",), "format %r takes %d bytes: a data reply carries 1..%d"
                      % (fmt, layout.size, MAX_DATA))
        return None, []
    if len(names) != len(values):
        check.problem(path + ("fields",), "fields has %d name%s, format %r gives %d value%s" % (
            len(names), "" if len(names) == 1 else "s", fmt, len(values), "" if len(values) == 1 else "s"))
        return None, []
    seen = set()
    for k, n in enumerate(names):
        if not _NAME.match(n) or len(n) > MAX_NAME:
            check.problem(path + ("fields", k), "field %r: use letters, digits, '_' and '-' only (at most %d)"
                          % (n, MAX_NAME))
            return None, []
        if n in seen:
            check.problem(path + ("fields", k), "field %r is named twice" % n)
            return None, []
        seen.add(n)
    return full, list(names)


def _per_field(table: Dict[str, Any], path: Path, check: _Checker, key: str, count: int,
               want: Callable[[Any], bool], what: str, default: Any) -> List[Any]:
    """A value for each field: one for all, or (several fields) an array of one each."""
    if key not in table:
        return [default] * count
    value = table[key]
    if count > 1 and isinstance(value, list):
        if len(value) != count or not all(want(v) for v in value):
            check.problem(path + (key,), "%s must be %s, or an array of %d (one per field)" % (key, what, count))
            return [default] * count
        items = list(value)
    elif want(value):
        items = [value] * count
    else:
        check.problem(path + (key,), "%s must be %s%s, not %s" % (
            key, what, ", or an array of one per field" if count > 1 else "", _kind_of(value)))
        return [default] * count
    if key == "unit":
        for k, unit in enumerate(items):
            if not check.printable(path + (key,) + ((k,) if isinstance(value, list) else ()), key, unit):
                return [default] * count
    elif not all(_finite(v) for v in items):
        check.problem(path + (key,), "%s must be a finite number" % key)
    return items
