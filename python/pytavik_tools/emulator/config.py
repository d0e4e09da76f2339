"""Loading and checking bus descriptions for the emulator.

A bus description is JSON in which whole lines starting with ``#`` or ``//``
(after optional blanks) are comments.  ``examples/bus.json`` shows every key;
the README summarises them.  :func:`load` returns a :class:`Bus` of frozen
records; device behaviour lives in :mod:`.devices`.

Each record class below declares its keys and their rules (:mod:`.schema`);
what involves several keys is checked in the record's ``check``.  Numbers
are checked against what the wire can carry: a fixed value, a ramp's ends
and a sine's whole swing within the type its answer is sent as, data blocks
within what one reply holds.

Every problem is reported as a :class:`ConfigError` that names the file, the
key path (``devices[2].commands.setpoint.kind``) or the line, and what is
wrong, so that the command line can print it on one line.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import re
from typing import Any, Dict, Optional, Tuple, Union

from .. import wire
from . import schema
from .schema import (NAME, Bool, Bytes, ByType, Int, Invalid, ListOf, MapOf, Number, OneOf, Section, Str,
                     key)

DEFAULT_BUS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "default_bus.json")

MAX_DATA = 31       # longest data block one request or reply carries (askData, sendData)
MAX_BURST = 10000
MAX_RATE = 10000    # stream frames per second
MIN_RATE = 0.001


class ConfigError(Exception):
    """A bus description that cannot be used.

    ``str()`` gives the one-line message: ``FILE: WHERE: WHAT``.
    """

    def __init__(self, filename: str, where: str, what: str):
        self.filename = filename
        self.where = where
        self.what = what
        parts = [p for p in (filename, where, what) if p]
        super().__init__(": ".join(parts))


# ------------------------------------------------------------- the types

@dataclasses.dataclass(frozen=True)
class Kind:
    """A request kind: its name, the payload length a request of it has
    (address and command id included), and for queries the width of the
    answer in bytes (None: a data block) and the range it carries."""

    name: str
    request_length: int
    query: bool
    width: Optional[int] = None
    lo: int = 0
    hi: int = 0


KINDS: Dict[str, Kind] = {k.name: k for k in (
    Kind("ask_byte", 2, True, 1, 0, 0xFF),
    Kind("ask_word", 2, True, 2, 0, 0xFFFF),
    Kind("ask_long", 2, True, 3, -0x800000, 0x7FFFFF),
    Kind("ask_data", 2, True),
    Kind("send_simple", 2, False),
    Kind("send_byte", 3, False),
    Kind("send_word", 4, False),
)}
SEND_DATA = Kind("send_data", 0, False)
COMMAND_REPLIES = ("ACK", "ACY", "ACW")
STREAM_ACTIONS = ("start", "stop", "burst")
# The range of a stream sample as sent (16 bits, read signed or unsigned).
SAMPLE_RANGE = (-0x8000, 0xFFFF)


def data_range(length: int) -> Tuple[int, int]:
    """The numbers a block of ``length`` bytes carries, read signed or unsigned."""
    return -(1 << (8 * length - 1)), (1 << (8 * length)) - 1


# ------------------------------------------------------- value sources

# A ramp's or a sine's period in seconds: from a millisecond to a year.
PERIOD = Number(positive=True, lo=0.001, hi=366 * 86400)

@dataclasses.dataclass(frozen=True)
class Fixed:
    """One number, always the same."""
    value: int


@dataclasses.dataclass(frozen=True)
class FixedData:
    """One data block, always the same."""
    data: bytes


@dataclasses.dataclass(frozen=True)
class Register:
    """The bytes a register holds (declared, or stored by a command)."""
    name: str


@dataclasses.dataclass(frozen=True)
class Count:
    """start, start+step, ... one per read (wrapping to the answer's width)."""
    start: int = key(Int(-0x800000, 0xFFFFFF), 0)
    step: int = key(Int(-0xFFFFFF, 0xFFFFFF), 1)

    def span(self) -> Optional[Tuple[float, float]]:
        return None


@dataclasses.dataclass(frozen=True)
class Ramp:
    """A sawtooth from min to max over period seconds."""
    period: float = key(PERIOD, required=True)
    min: float = key(Number(), 0.0)
    max: float = key(Number(), required=True)

    def span(self) -> Optional[Tuple[float, float]]:
        return (min(self.min, self.max), max(self.min, self.max))

    def at(self, t: float) -> float:
        return self.min + (self.max - self.min) * ((t % self.period) / self.period)


@dataclasses.dataclass(frozen=True)
class Sine:
    """offset + amplitude * sin(2 pi t / period)."""
    period: float = key(PERIOD, required=True)
    amplitude: float = key(Number(), required=True)
    offset: float = key(Number(), 0.0)

    def span(self) -> Optional[Tuple[float, float]]:
        return (self.offset - abs(self.amplitude), self.offset + abs(self.amplitude))

    def at(self, t: float) -> float:
        return self.offset + self.amplitude * math.sin(2 * math.pi * t / self.period)


@dataclasses.dataclass(frozen=True)
class Pattern:
    """Stream samples: these values over and over."""
    values: Tuple[int, ...]


Value = Union[Fixed, FixedData, Register, Count, Ramp, Sine, Pattern]

_NUMERIC: Dict[str, schema.Rule] = {"count": Section(Count), "ramp": Section(Ramp), "sine": Section(Sine)}


def check_span(value: Any, where: str, lo: int, hi: int, what: str) -> None:
    """A ramp's or a sine's values must all be numbers the answer carries."""
    span = value.span() if hasattr(value, "span") else None
    if span is None:
        return
    low, high = span
    if low < lo - 0.5 or high > hi + 0.5:
        name = type(value).__name__.lower()
        raise Invalid(schema.join(where, name), "a %s from %g to %g does not fit %s (%d..%d)"
                      % (name, low, high, what, lo, hi))


# ------------------------------------------------------------- records

@dataclasses.dataclass(frozen=True)
class Split:
    pieces: int = key(Int(2, 128), 2)
    gap_ms: float = key(Number(lo=0, hi=60000), required=True)


@dataclasses.dataclass(frozen=True)
class Fault:
    silent: bool = key(Bool(), False)
    bad_crc: bool = key(Bool(), False)
    split: Optional[Split] = key(Section(Split))
    leading_end: int = key(Int(0, 4096), 0)
    trailing: bytes = key(Bytes(4096, hex=True), b"")
    overlong: int = key(Int(1, 4096), 0)
    echo: bool = key(Bool(), False)
    hangup: bool = key(Bool(), False)
    every: int = key(Int(1), 1)
    given: Tuple[str, ...] = ()    # the keys set in the description

    def check(self, where: str, raw: Dict[str, Any]) -> "Fault":
        return dataclasses.replace(self, given=tuple(raw))

    @property
    def split_pieces(self) -> int:
        return self.split.pieces if self.split else 0

    @property
    def split_gap_ms(self) -> float:
        return self.split.gap_ms if self.split else 0.0

    def merged(self, other: Optional["Fault"]) -> "Fault":
        """This fault with the keys given in ``other`` taking precedence."""
        if other is None:
            return self
        values = {f.name: getattr(other if f.name in other.given else self, f.name)
                  for f in dataclasses.fields(self) if f.name != "given"}
        return Fault(given=tuple(set(self.given) | set(other.given)), **values)


@dataclasses.dataclass(frozen=True)
class NotReady:
    reads: int = key(Int(0), 0)
    ms: float = key(Number(lo=0), 0.0)
    after: Optional[str] = key(NAME)

    def check(self, where: str, raw: Dict[str, Any]) -> None:
        if not raw:
            raise Invalid(where, "give \"reads\" and/or \"ms\"")


_KIND = Str(tuple(KINDS))


@dataclasses.dataclass(frozen=True)
class Query:
    """A query: its answer comes from ``value`` (``length`` bytes for a
    number behind ask_data)."""
    id: int = key(Int(0, 255), required=True)
    kind: Kind = key(None, required=True)
    value: Any = key(None, required=True)
    not_ready: Optional[NotReady] = key(Section(NotReady))
    fault: Optional[Fault] = key(Section(Fault))
    description: None = key()
    name: str = ""
    length: int = 4

    def check(self, where: str, raw: Dict[str, Any]) -> "Query":
        kind = KINDS[raw["kind"]]
        vw = schema.join(where, "value")
        value, length = _query_value(kind, raw["value"], vw)
        lo, hi = (kind.lo, kind.hi) if kind.width else data_range(length)
        check_span(value, vw, lo, hi, "an %s answer" % kind.name if kind.width else
                   "%d bytes of ask_data" % length)
        return dataclasses.replace(self, kind=kind, value=value, length=length)


def _query_value(kind: Kind, v: Any, where: str) -> Tuple[Value, int]:
    """The source of a query's answer and, for ask_data, its length in bytes."""
    extra = ("length",) if kind.width is None else ()

    def make(source: Any, extras: Dict[str, Any], w: str) -> Tuple[Value, int]:
        length = 4
        if "length" in extras:
            if isinstance(source, Register):
                raise Invalid(schema.join(w, "length"), "not used with a register")
            length = Int(1, MAX_DATA)(extras["length"], schema.join(w, "length"))
        return source, length

    options = dict(register=_register_rule, **_NUMERIC)
    objects = OneOf(options, make, extra)
    if kind.width is None:
        rule = ByType("a list of bytes, a string or an object",
                      list=_fixed_data, str=_fixed_data, dict=objects)
    else:
        rule = ByType("an integer or an object", int=_Fixed(kind.lo, kind.hi), dict=objects)
    result = rule(v, where)
    return result if isinstance(result, tuple) else (result, 4)


class _Fixed(schema.Rule):
    def __init__(self, lo: int, hi: int):
        self.int = Int(lo, hi)

    def __call__(self, v: Any, where: str) -> Fixed:
        return Fixed(self.int(v, where))


class _FixedDataRule(schema.Rule):
    def __call__(self, v: Any, where: str) -> FixedData:
        return FixedData(Bytes(MAX_DATA)(v, where))


class _RegisterRule(schema.Rule):
    def __call__(self, v: Any, where: str) -> Register:
        return Register(NAME(v, where))


_fixed_data = _FixedDataRule()
_register_rule = _RegisterRule()


@dataclasses.dataclass(frozen=True)
class Command:
    """A command (send_simple, send_byte, send_word) or a device's data sink."""
    id: int = key(Int(0, 255), required=True)
    kind: Kind = key(None, required=True)
    reply: Optional[str] = key(Str(COMMAND_REPLIES))
    store: Optional[str] = key(NAME)
    busy_ms: float = key(Number(lo=0), 0.0)
    stream: Optional[str] = key(Str(STREAM_ACTIONS))
    frames: int = key(Int(0, MAX_BURST), 0)
    fault: Optional[Fault] = key(Section(Fault))
    description: None = key()
    name: str = ""
    value = None
    not_ready = None

    def check(self, where: str, raw: Dict[str, Any]) -> "Command":
        kind = KINDS[raw["kind"]]
        if self.store is not None and kind.name == "send_simple":
            raise Invalid(where + ".store", "a send_simple command has no argument to store")
        burst = self.stream == "burst" and kind.name == "send_simple"
        if "frames" in raw and not burst:
            raise Invalid(where + ".frames",
                          "only a send_simple command with \"stream\": \"burst\" takes a frame count")
        if burst and "frames" not in raw:
            raise Invalid(where + ".frames", "missing (the number of frames the burst sends)")
        return dataclasses.replace(self, kind=kind)


@dataclasses.dataclass(frozen=True)
class DataSink:
    """What a device does with a sendData block."""
    reply: Optional[str] = key(Str(COMMAND_REPLIES))
    store: Optional[str] = key(NAME)
    busy_ms: float = key(Number(lo=0), 0.0)
    fault: Optional[Fault] = key(Section(Fault))
    description: None = key()

    def command(self, default_reply: str) -> Command:
        return Command(id=-1, kind=SEND_DATA, reply=self.reply or default_reply, store=self.store,
                       busy_ms=self.busy_ms, fault=self.fault, name="data")


Entry = Union[Query, Command]


def _command(name: str, v: Any, where: str) -> Entry:
    """A query or a command, told by its "kind"."""
    if not isinstance(v, dict):
        raise Invalid(where, "expected an object, got %s" % schema.type_name(v))
    if "kind" not in v:
        raise Invalid(where + ".kind", "missing")
    kind = KINDS[_KIND(v["kind"], where + ".kind")]
    record: Entry = schema.build(Query, v, where) if kind.query else schema.build(Command, v, where)
    return dataclasses.replace(record, name=name)


_SAMPLES = ByType("a list of sample values or an object",
                  list=ListOf(Int(-0x8000, 0xFFFF), nonempty="the list of sample values is empty"),
                  dict=OneOf(_NUMERIC, lambda source, _extras, _w: source))


@dataclasses.dataclass(frozen=True)
class Stream:
    tag: int = key(Int(0, 31), 0)
    samples: int = key(Int(0, wire.MAX_SAMPLES), 8)
    rate: float = key(Number(positive=True, lo=MIN_RATE, hi=MAX_RATE), 10.0)
    values: Any = key(_SAMPLES, factory=lambda: Count(0, 1))
    drop_every: int = key(Int(0), 0)
    damage_every: int = key(Int(0), 0)
    autostart: bool = key(Bool(), False)
    byte1: int = key(Int(0, 255), 0)
    description: None = key()

    def check(self, where: str, raw: Dict[str, Any]) -> "Stream":
        if isinstance(self.values, tuple):
            return dataclasses.replace(self, values=Pattern(self.values))
        check_span(self.values, where + ".values", SAMPLE_RANGE[0], SAMPLE_RANGE[1], "a 16-bit sample")
        return self


_REGISTER = ByType("an integer, a list of bytes or a string", int=Int(-0x800000, 0xFFFFFF),
                   list=Bytes(MAX_DATA), str=Bytes(MAX_DATA))


@dataclasses.dataclass(frozen=True)
class Device:
    address: int = key(Int(0, 255), required=True)
    name: str = key(NAME, "")
    description: None = key()
    reply: str = key(Str(("ACK", "ACY")), "ACK")
    registers: Dict[str, Union[int, bytes]] = key(MapOf(lambda _n, v, w: _REGISTER(v, w)), factory=dict)
    commands: Dict[str, Union[Query, Command]] = key(MapOf(_command), factory=dict)
    data: Optional[Any] = key(Section(DataSink))
    fault: Optional[Fault] = key(Section(Fault))
    stream: Optional[Stream] = key(Section(Stream))

    def by_id(self) -> Dict[int, Union[Query, Command]]:
        return {c.id: c for c in self.commands.values()}

    def check(self, where: str, raw: Dict[str, Any]) -> "Device":
        ids: Dict[int, str] = {}
        commands: Dict[str, Union[Query, Command]] = {}
        for cname, cmd in self.commands.items():
            cw = "%s.commands.%s" % (where, cname)
            if cmd.id in ids:
                raise Invalid(cw + ".id", "id %d already used by command %r" % (cmd.id, ids[cmd.id]))
            ids[cmd.id] = cname
            if isinstance(cmd, Command):
                if cmd.stream is not None and self.stream is None:
                    raise Invalid(cw + ".stream", "the device has no \"stream\" section")
                cmd = dataclasses.replace(cmd, reply=cmd.reply or self.reply)
            commands[cname] = cmd
        data = self.data.command(self.reply) if self.data is not None else None
        stored = {c.store for c in commands.values() if isinstance(c, Command)}
        stored.add(data.store if data is not None else None)
        for cname, cmd in commands.items():
            cw = "%s.commands.%s" % (where, cname)
            if not isinstance(cmd, Query):
                continue
            if isinstance(cmd.value, Register):
                reg = cmd.value.name
                if reg not in self.registers and reg not in stored:
                    raise Invalid(cw + ".value.register",
                                  "register %r is neither declared in \"registers\" nor stored by a command" % reg)
            if cmd.not_ready is not None and cmd.not_ready.after is not None:
                trigger = commands.get(cmd.not_ready.after)
                if not isinstance(trigger, Command):
                    raise Invalid(cw + ".not_ready.after", "%r is not a command of this device" % cmd.not_ready.after)
        return dataclasses.replace(self, name=self.name or "device%d" % self.address, commands=commands,
                                   data=data)


@dataclasses.dataclass(frozen=True)
class Bus:
    devices: Tuple[Device, ...] = key(ListOf(Section(Device)), required=True)
    description: None = key()
    filename: str = ""

    def check(self, where: str, raw: Dict[str, Any]) -> None:
        seen: Dict[int, int] = {}
        for i, dev in enumerate(self.devices):
            if dev.address in seen:
                raise Invalid("devices[%d].address" % i,
                              "address %d already used by devices[%d]" % (dev.address, seen[dev.address]))
            seen[dev.address] = i


# ----------------------------------------------------------------- loading

_COMMENT = re.compile(r"^\s*(#|//)")


def strip_comments(text: str) -> str:
    """Blank out whole-line comments, keeping the line count."""
    return "\n".join("" if _COMMENT.match(line) else line for line in text.split("\n"))


def load(path: Optional[str] = None) -> Bus:
    """Read and check the bus description at ``path`` (default bus if None)."""
    filename = DEFAULT_BUS if path is None else path
    try:
        with open(filename, "r", encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise ConfigError(filename, "", "cannot read: %s" % (e.strerror or e)) from None
    except UnicodeDecodeError as e:
        raise ConfigError(filename, "", "not UTF-8 text: %s" % e.reason) from None
    return parse(text, filename)


def parse(text: str, filename: str = "<config>") -> Bus:
    try:
        doc = json.loads(strip_comments(text), parse_constant=_no_constant)
    except json.JSONDecodeError as e:
        raise ConfigError(filename, "line %d column %d" % (e.lineno, e.colno),
                          "invalid JSON: %s" % e.msg) from None
    except RecursionError:
        raise ConfigError(filename, "", "invalid JSON: nested too deeply") from None
    except ValueError as e:       # a number too long to convert, a bare NaN
        raise ConfigError(filename, "", "invalid JSON: %s" % " ".join(str(e).split())) from None
    try:
        bus = schema.build(Bus, doc, "")
    except Invalid as e:
        raise ConfigError(filename, e.where or "(top level)", e.what) from None
    return dataclasses.replace(bus, filename=filename)


def _no_constant(name: str) -> float:
    raise ValueError("%s is not a number JSON allows" % name)


__all__ = ["Bus", "ConfigError", "Command", "Count", "DataSink", "Device", "Entry", "Fault", "Fixed", "FixedData", "Kind",
           "KINDS", "NotReady", "Pattern", "Query", "Ramp", "Register", "Sine", "Split", "Stream", "load", "parse"]
