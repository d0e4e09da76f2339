"""Loading and checking bus descriptions for the emulator.

A bus description is JSON in which whole lines starting with ``#`` or ``//``
(after optional blanks) are comments.  ``examples/bus.json`` shows every key;
the README summarises them.  :func:`load` returns a :class:`Bus` of
plain, checked records; device behaviour lives in :mod:`.devices`.

Every problem is reported as a :class:`ConfigError` that names the file, the
key path (``devices[2].commands.setpoint.kind``) or the line, and what is
wrong, so that the command line can print it on one line.
"""

from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Tuple, Union

from . import wire

DEFAULT_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "default_bus.json")

QUERY_KINDS = ("ask_byte", "ask_word", "ask_long", "ask_data")
COMMAND_KINDS = ("send_simple", "send_byte", "send_word")
KINDS = QUERY_KINDS + COMMAND_KINDS
# Payload length (address and command id included) each kind expects.
REQUEST_LENGTH = {
    "ask_byte": 2, "ask_word": 2, "ask_long": 2, "ask_data": 2,
    "send_simple": 2, "send_byte": 3, "send_word": 4,
}
# Numeric range of a fixed value per query kind.
VALUE_RANGE = {
    "ask_byte": (0, 0xFF),
    "ask_word": (0, 0xFFFF),
    "ask_long": (-0x800000, 0x7FFFFF),
}
COMMAND_REPLIES = ("ACK", "ACY", "ACW")
STREAM_ACTIONS = ("start", "stop", "burst")
MAX_DATA = 124      # longest data block a reply can carry
MAX_BURST = 10000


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


# ----------------------------------------------------------------- records

@dataclass(frozen=True)
class Value:
    """Where a query's answer (or a stream's samples) come from.

    ``source`` is one of ``fixed``, ``register``, ``count``, ``ramp``,
    ``sine``, ``pattern``; ``params`` holds the checked parameters.
    """

    source: str
    params: Dict[str, Any]
    length: int = 4     # bytes, for numeric sources behind an ask_data query


@dataclass(frozen=True)
class Fault:
    silent: bool = False
    bad_crc: bool = False
    split_pieces: int = 0
    split_gap_ms: float = 0.0
    leading_end: int = 0
    trailing: bytes = b""
    overlong: int = 0
    echo: bool = False
    hangup: bool = False
    every: int = 1
    given: Tuple[str, ...] = ()    # the fields set in the description

    def merged(self, other: Optional["Fault"]) -> "Fault":
        """This fault with the keys given in ``other`` taking precedence."""
        if other is None:
            return self
        values = {name: getattr(other if name in other.given else self, name)
                  for name in self.__dataclass_fields__ if name != "given"}
        return Fault(given=tuple(set(self.given) | set(other.given)), **values)


@dataclass(frozen=True)
class NotReady:
    reads: int = 0
    ms: float = 0.0
    after: Optional[str] = None


@dataclass(frozen=True)
class Command:
    name: str
    id: int
    kind: str
    value: Optional[Value] = None          # queries
    not_ready: Optional[NotReady] = None   # queries
    reply: str = "ACK"                     # commands
    store: Optional[str] = None            # commands
    busy_ms: float = 0.0                   # commands
    stream: Optional[str] = None           # commands: start / stop / burst
    frames: int = 0                        # send_simple burst: frame count
    fault: Optional[Fault] = None

    @property
    def is_query(self) -> bool:
        return self.kind in QUERY_KINDS


@dataclass(frozen=True)
class Stream:
    tag: int = 0
    samples: int = 8
    rate: float = 10.0
    values: Value = field(default_factory=lambda: Value("count", {"start": 0, "step": 1}))
    drop_every: int = 0
    damage_every: int = 0
    autostart: bool = False
    byte1: int = 0


@dataclass(frozen=True)
class Device:
    address: int
    name: str
    reply: str
    registers: Dict[str, Union[int, bytes]]
    commands: Dict[str, Command]
    data: Optional[Command]        # data sink; kind "send_data"
    fault: Optional[Fault]
    stream: Optional[Stream]

    def by_id(self) -> Dict[int, Command]:
        return {c.id: c for c in self.commands.values()}


@dataclass(frozen=True)
class Bus:
    filename: str
    devices: Tuple[Device, ...]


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
        doc = json.loads(strip_comments(text))
    except json.JSONDecodeError as e:
        raise ConfigError(filename, "line %d column %d" % (e.lineno, e.colno),
                          "invalid JSON: %s" % e.msg) from None
    return _Checker(filename).bus(doc)


class _Checker:
    """Turns the parsed JSON into records, raising ConfigError on the first fault."""

    def __init__(self, filename: str):
        self.filename = filename

    def fail(self, where: str, what: str) -> None:
        raise ConfigError(self.filename, where or "(top level)", what)

    # -- generic helpers ------------------------------------------------

    @staticmethod
    def _type_name(v: Any) -> str:
        if isinstance(v, bool):
            return "a boolean"
        if isinstance(v, int):
            return "an integer"
        if isinstance(v, float):
            return "a number"
        if isinstance(v, str):
            return "a string"
        if isinstance(v, list):
            return "a list"
        if isinstance(v, dict):
            return "an object"
        return "null"

    def obj(self, v: Any, where: str, allowed: Tuple[str, ...], required: Tuple[str, ...] = ()) -> Dict[str, Any]:
        if not isinstance(v, dict):
            self.fail(where, "expected an object, got %s" % self._type_name(v))
        for key in v:
            if key not in allowed:
                self.fail(self.join(where, key), "unknown key (expected one of: %s)" % ", ".join(allowed))
        for key in required:
            if key not in v:
                self.fail(self.join(where, key), "missing")
        return v

    @staticmethod
    def join(where: str, key: str) -> str:
        return "%s.%s" % (where, key) if where else key

    def integer(self, v: Any, where: str, lo: int, hi: Optional[int] = None) -> int:
        if isinstance(v, bool) or not isinstance(v, int):
            self.fail(where, "expected an integer, got %s" % self._type_name(v))
        if v < lo or (hi is not None and v > hi):
            rng = "%d..%d" % (lo, hi) if hi is not None else ">= %d" % lo
            self.fail(where, "%d out of range (%s)" % (v, rng))
        return v

    def number(self, v: Any, where: str, lo: Optional[float] = None, positive: bool = False) -> float:
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            self.fail(where, "expected a number, got %s" % self._type_name(v))
        if positive and not v > 0:
            self.fail(where, "must be greater than 0")
        if lo is not None and v < lo:
            self.fail(where, "must be at least %g" % lo)
        return float(v)

    def boolean(self, v: Any, where: str) -> bool:
        if not isinstance(v, bool):
            self.fail(where, "expected true or false, got %s" % self._type_name(v))
        return v

    def string(self, v: Any, where: str, choices: Optional[Tuple[str, ...]] = None) -> str:
        if not isinstance(v, str):
            self.fail(where, "expected a string, got %s" % self._type_name(v))
        if choices is not None and v not in choices:
            self.fail(where, "%r is not one of: %s" % (v, ", ".join(choices)))
        return v

    def name(self, v: Any, where: str) -> str:
        s = self.string(v, where)
        if not s:
            self.fail(where, "must not be empty")
        return s

    def blob(self, v: Any, where: str, limit: int = MAX_DATA) -> bytes:
        """Bytes given as a list of 0..255, or as text (UTF-8)."""
        if isinstance(v, str):
            data = v.encode("utf-8")
        elif isinstance(v, list):
            data = bytes(self.integer(b, "%s[%d]" % (where, i), 0, 255) for i, b in enumerate(v))
        else:
            self.fail(where, "expected a list of bytes or a string, got %s" % self._type_name(v))
        if len(data) > limit:
            self.fail(where, "%d bytes, at most %d allowed" % (len(data), limit))
        return data

    def hexbytes(self, v: Any, where: str) -> bytes:
        """Bytes given as a list of 0..255 or a hex string such as "55 66"."""
        if isinstance(v, str):
            try:
                return bytes.fromhex(v)
            except ValueError:
                self.fail(where, "not a hex string: %r" % v)
        return self.blob(v, where, limit=4096)

    # -- sections --------------------------------------------------------

    def bus(self, doc: Any) -> Bus:
        self.obj(doc, "", ("devices", "description"), ("devices",))
        devices = doc["devices"]
        if not isinstance(devices, list):
            self.fail("devices", "expected a list, got %s" % self._type_name(devices))
        seen: Dict[int, int] = {}
        out = []
        for i, d in enumerate(devices):
            where = "devices[%d]" % i
            dev = self.device(d, where)
            if dev.address in seen:
                self.fail(where + ".address", "address %d already used by devices[%d]" % (dev.address, seen[dev.address]))
            seen[dev.address] = i
            out.append(dev)
        return Bus(self.filename, tuple(out))

    def device(self, d: Any, where: str) -> Device:
        self.obj(d, where, ("address", "name", "description", "reply", "registers",
                            "commands", "data", "fault", "stream"), ("address",))
        address = self.integer(d["address"], where + ".address", 0, 255)
        name = self.name(d.get("name", "device%d" % address), where + ".name")
        reply = self.string(d.get("reply", "ACK"), where + ".reply", ("ACK", "ACY"))

        registers: Dict[str, Union[int, bytes]] = {}
        regs = d.get("registers", {})
        if not isinstance(regs, dict):
            self.fail(where + ".registers", "expected an object, got %s" % self._type_name(regs))
        for rname, rv in regs.items():
            rw = "%s.registers.%s" % (where, rname)
            if isinstance(rv, (list, str)):
                registers[rname] = self.blob(rv, rw)
            else:
                registers[rname] = self.integer(rv, rw, -0x800000, 0xFFFFFF)

        cmds = d.get("commands", {})
        if not isinstance(cmds, dict):
            self.fail(where + ".commands", "expected an object, got %s" % self._type_name(cmds))
        stream = self.stream(d["stream"], where + ".stream") if "stream" in d else None
        commands: Dict[str, Command] = {}
        ids: Dict[int, str] = {}
        for cname, c in cmds.items():
            cw = "%s.commands.%s" % (where, cname)
            cmd = self.command(cname, c, cw, reply)
            if cmd.id in ids:
                self.fail(cw + ".id", "id %d already used by command %r" % (cmd.id, ids[cmd.id]))
            ids[cmd.id] = cname
            if cmd.stream is not None and stream is None:
                self.fail(cw + ".stream", "the device has no \"stream\" section")
            commands[cname] = cmd
        data = self.data_sink(d["data"], where + ".data", reply) if "data" in d else None
        fault = self.fault(d["fault"], where + ".fault") if "fault" in d else None

        # Cross references: registers read or written, trigger commands.
        for cname, cmd in commands.items():
            cw = "%s.commands.%s" % (where, cname)
            if cmd.value is not None and cmd.value.source == "register":
                reg = cmd.value.params["name"]
                written = any(c.store == reg for c in commands.values()) or (data is not None and data.store == reg)
                if reg not in registers and not written:
                    self.fail(cw + ".value.register", "register %r is neither declared in \"registers\" nor stored by a command" % reg)
            if cmd.not_ready is not None and cmd.not_ready.after is not None:
                trig = commands.get(cmd.not_ready.after)
                if trig is None or trig.is_query:
                    self.fail(cw + ".not_ready.after", "%r is not a command of this device" % cmd.not_ready.after)
        return Device(address, name, reply, registers, commands, data, fault, stream)

    def command(self, cname: str, c: Any, where: str, default_reply: str) -> Command:
        if not isinstance(c, dict):
            self.fail(where, "expected an object, got %s" % self._type_name(c))
        if "kind" not in c:
            self.fail(where + ".kind", "missing")
        kind = self.string(c["kind"], where + ".kind", KINDS)
        if kind in QUERY_KINDS:
            self.obj(c, where, ("id", "kind", "value", "not_ready", "fault", "description"), ("id", "value"))
        else:
            self.obj(c, where, ("id", "kind", "reply", "store", "busy_ms", "stream", "frames",
                                "fault", "description"), ("id",))
        cid = self.integer(c["id"], where + ".id", 0, 255)
        fault = self.fault(c["fault"], where + ".fault") if "fault" in c else None
        if kind in QUERY_KINDS:
            value = self.value(c["value"], where + ".value", kind)
            nr = self.not_ready(c["not_ready"], where + ".not_ready") if "not_ready" in c else None
            return Command(cname, cid, kind, value=value, not_ready=nr, fault=fault)
        reply = self.string(c.get("reply", default_reply), where + ".reply", COMMAND_REPLIES)
        store = self.name(c["store"], where + ".store") if "store" in c else None
        if store is not None and kind == "send_simple":
            self.fail(where + ".store", "a send_simple command has no argument to store")
        busy = self.number(c.get("busy_ms", 0), where + ".busy_ms", lo=0)
        action = self.string(c["stream"], where + ".stream", STREAM_ACTIONS) if "stream" in c else None
        frames = 0
        if "frames" in c:
            if not (action == "burst" and kind == "send_simple"):
                self.fail(where + ".frames", "only a send_simple command with \"stream\": \"burst\" takes a frame count")
            frames = self.integer(c["frames"], where + ".frames", 0, MAX_BURST)
        elif action == "burst" and kind == "send_simple":
            self.fail(where + ".frames", "missing (the number of frames the burst sends)")
        return Command(cname, cid, kind, reply=reply, store=store, busy_ms=busy,
                       stream=action, frames=frames, fault=fault)

    def data_sink(self, c: Any, where: str, default_reply: str) -> Command:
        self.obj(c, where, ("reply", "store", "busy_ms", "fault", "description"))
        reply = self.string(c.get("reply", default_reply), where + ".reply", COMMAND_REPLIES)
        store = self.name(c["store"], where + ".store") if "store" in c else None
        busy = self.number(c.get("busy_ms", 0), where + ".busy_ms", lo=0)
        fault = self.fault(c["fault"], where + ".fault") if "fault" in c else None
        return Command("data", -1, "send_data", reply=reply, store=store, busy_ms=busy, fault=fault)

    def not_ready(self, v: Any, where: str) -> NotReady:
        self.obj(v, where, ("reads", "ms", "after"))
        if not v:
            self.fail(where, "give \"reads\" and/or \"ms\"")
        reads = self.integer(v.get("reads", 0), where + ".reads", 0)
        ms = self.number(v.get("ms", 0), where + ".ms", lo=0)
        after = self.name(v["after"], where + ".after") if "after" in v else None
        return NotReady(reads, ms, after)

    def value(self, v: Any, where: str, kind: str) -> Value:
        """A query's answer: fixed, register, count, ramp or sine."""
        if kind == "ask_data":
            if isinstance(v, (list, str)):
                return Value("fixed", {"data": self.blob(v, where)})
            if not isinstance(v, dict):
                self.fail(where, "expected a list of bytes, a string or an object, got %s" % self._type_name(v))
        elif not isinstance(v, dict):
            lo, hi = VALUE_RANGE[kind]
            return Value("fixed", {"value": self.integer(v, where, lo, hi)})
        allowed = ("register", "count", "ramp", "sine") + (("length",) if kind == "ask_data" else ())
        self.obj(v, where, allowed)
        sources = [k for k in v if k != "length"]
        if len(sources) != 1:
            self.fail(where, "give exactly one of: register, count, ramp, sine")
        source = sources[0]
        length = 4
        if "length" in v:
            if source == "register":
                self.fail(where + ".length", "not used with a register")
            length = self.integer(v["length"], where + ".length", 1, MAX_DATA)
        if source == "register":
            return Value("register", {"name": self.name(v["register"], where + ".register")})
        return Value(source, self.numeric(source, v[source], where + "." + source), length)

    def numeric(self, source: str, p: Any, where: str) -> Dict[str, Any]:
        if source == "count":
            self.obj(p, where, ("start", "step"))
            return {"start": self.integer(p.get("start", 0), where + ".start", -0x800000, 0xFFFFFF),
                    "step": self.integer(p.get("step", 1), where + ".step", -0xFFFFFF, 0xFFFFFF)}
        if source == "ramp":
            self.obj(p, where, ("period", "min", "max"), ("period", "max"))
            return {"period": self.number(p["period"], where + ".period", positive=True),
                    "min": self.number(p.get("min", 0), where + ".min"),
                    "max": self.number(p["max"], where + ".max")}
        self.obj(p, where, ("period", "amplitude", "offset"), ("period", "amplitude"))
        return {"period": self.number(p["period"], where + ".period", positive=True),
                "amplitude": self.number(p["amplitude"], where + ".amplitude"),
                "offset": self.number(p.get("offset", 0), where + ".offset")}

    def fault(self, v: Any, where: str) -> Fault:
        self.obj(v, where, ("silent", "bad_crc", "split", "leading_end", "trailing",
                            "overlong", "echo", "hangup", "every"))
        kw: Dict[str, Any] = {}
        for key in ("silent", "bad_crc", "echo", "hangup"):
            if key in v:
                kw[key] = self.boolean(v[key], where + "." + key)
        if "split" in v:
            sw = where + ".split"
            s = self.obj(v["split"], sw, ("pieces", "gap_ms"), ("gap_ms",))
            kw["split_pieces"] = self.integer(s.get("pieces", 2), sw + ".pieces", 2, 128)
            kw["split_gap_ms"] = self.number(s["gap_ms"], sw + ".gap_ms", lo=0)
        if "leading_end" in v:
            kw["leading_end"] = self.integer(v["leading_end"], where + ".leading_end", 0, 4096)
        if "trailing" in v:
            kw["trailing"] = self.hexbytes(v["trailing"], where + ".trailing")
        if "overlong" in v:
            kw["overlong"] = self.integer(v["overlong"], where + ".overlong", 1, 4096)
        if "every" in v:
            kw["every"] = self.integer(v["every"], where + ".every", 1)
        kw["given"] = tuple(kw)
        return Fault(**kw)

    def stream(self, v: Any, where: str) -> Stream:
        self.obj(v, where, ("tag", "samples", "rate", "values", "drop_every", "damage_every",
                            "autostart", "byte1", "description"))
        kw: Dict[str, Any] = {}
        if "tag" in v:
            kw["tag"] = self.integer(v["tag"], where + ".tag", 0, 31)
        if "samples" in v:
            kw["samples"] = self.integer(v["samples"], where + ".samples", 0, wire.MAX_SAMPLES)
        if "rate" in v:
            kw["rate"] = self.number(v["rate"], where + ".rate", positive=True)
            if kw["rate"] > 10000:
                self.fail(where + ".rate", "at most 10000 frames per second")
        if "values" in v:
            kw["values"] = self.samples(v["values"], where + ".values")
        for key in ("drop_every", "damage_every"):
            if key in v:
                kw[key] = self.integer(v[key], where + "." + key, 0)
        if "autostart" in v:
            kw["autostart"] = self.boolean(v["autostart"], where + ".autostart")
        if "byte1" in v:
            kw["byte1"] = self.integer(v["byte1"], where + ".byte1", 0, 255)
        return Stream(**kw)

    def samples(self, v: Any, where: str) -> Value:
        """Stream samples: a repeated list of 16-bit values, count, ramp or sine."""
        if isinstance(v, list):
            if not v:
                self.fail(where, "the list of sample values is empty")
            vals = [self.integer(x, "%s[%d]" % (where, i), -0x8000, 0xFFFF) for i, x in enumerate(v)]
            return Value("pattern", {"values": vals})
        self.obj(v, where, ("count", "ramp", "sine"))
        if len(v) != 1:
            self.fail(where, "give exactly one of: count, ramp, sine, or a list of values")
        source = next(iter(v))
        return Value(source, self.numeric(source, v[source], where + "." + source))
