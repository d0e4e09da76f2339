"""What the emulated devices do with a request.

A :class:`DeviceState` holds one device's registers, counters, busy time and
stream; :meth:`DeviceState.handle` turns a decoded request frame into a
:class:`Reply`.  Nothing here touches the terminal: the server in
:mod:`.server` puts replies and stream frames on the line.

How a request is read (``payload`` = decoded frame without its CRC byte):

1. A frame that fails the CRC test, or is shorter than address + command id,
   is answered NAK.
2. A command id declared by the device (query or command) always wins; a
   payload whose length is not what that kind expects is answered NAK.
3. Otherwise, if the device has a data sink and the payload is exactly
   byte 1 + 2 bytes long, it is a data block of byte-1 bytes (this is what
   the host's sendData puts on the line: byte 1 is the block length).
4. Anything else is answered ACN (no such command).
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

from .. import codes, wire
from . import config

# Reply kinds
SIGNAL = "signal"
DATA = "data"


class Reply:
    """A device's answer, before faults are applied.

    ``kind`` is SIGNAL (``code``) or DATA (``header`` + ``data``).  ``fault``
    is the fault in force for this request, or None.  ``action`` is a stream
    action to run once the reply is on the line: ("start",), ("stop",) or
    ("burst", n).
    """

    __slots__ = ("kind", "code", "header", "data", "fault", "action", "label")

    def __init__(self, kind: str, code: int = 0, header: bytes = b"", data: bytes = b"",
                 fault: Optional[config.Fault] = None, action: Optional[Tuple[Any, ...]] = None, label: str = ""):
        self.kind = kind
        self.code = code
        self.header = header
        self.data = data
        self.fault = fault
        self.action = action
        self.label = label

    def frame(self, bad_crc: bool = False) -> bytes:
        """The reply as it goes on the line (without fault decorations)."""
        if self.kind == SIGNAL:
            if bad_crc:
                # A signal has no CRC: send it with a check byte that fails.
                body = bytes((self.code, wire.crc8(bytes((self.code,))) ^ 0x01))
                return wire.escape(body) + b"\xc0"
            return wire.encode_signal(self.code)
        raw = self.header + self.data
        check = wire.crc8(raw)
        if bad_crc:
            check ^= 0xFF
        return wire.escape(raw + bytes((check,))) + b"\xc0"

    def describe(self) -> str:
        if self.kind == SIGNAL:
            return codes.name(self.code)
        return "data[%d] %s" % (len(self.data), wire.hexline(self.data))


# ------------------------------------------------------------ value sources

def _clamp(v: float, lo: int, hi: int) -> int:
    iv = int(round(v))
    return lo if iv < lo else hi if iv > hi else iv


class Counter:
    """start, start+step, ... one number per call."""

    def __init__(self, value: config.Count, t0: float):
        self.step = value.step
        self.counter = value.start

    def number(self, now: float, lo: int, hi: int) -> int:
        out = self.counter
        self.counter += self.step
        return out

    def unused(self) -> None:
        """The latest number was not sent: it comes again next time."""
        self.counter -= self.step


class Constant:
    def __init__(self, value: config.Fixed, t0: float):
        self.value = value.value

    def number(self, now: float, lo: int, hi: int) -> int:
        return self.value


class Wave:
    """A ramp or a sine over the time since ``t0``, rounded and kept within [lo, hi]."""

    def __init__(self, value: Any, t0: float):
        self.at = value.at
        self.t0 = t0

    def number(self, now: float, lo: int, hi: int) -> int:
        return _clamp(self.at(now - self.t0), lo, hi)

    def unused(self) -> None:
        pass


SOURCES = {config.Count: Counter, config.Fixed: Constant, config.Ramp: Wave, config.Sine: Wave}


def source_of(value: Any, t0: float) -> Any:
    """What produces the numbers of a checked count, fixed value, ramp or sine."""
    return SOURCES[type(value)](value, t0)


def _le(value: int, nbytes: int) -> bytes:
    return (value & ((1 << (8 * nbytes)) - 1)).to_bytes(nbytes, "little")


# ------------------------------------------------------------------ streams

class StreamState:
    """One device's stream of sample frames.

    The n-th frame generated (n from 1) carries sequence number n mod 4, so a
    reader that starts from zero counts the frames.  Dropped frames are
    generated and then not sent: their sequence numbers and samples are lost,
    as on a noisy line.
    """

    def __init__(self, cfg: config.Stream, t0: float):
        self.cfg = cfg
        self.generated = 0
        self.sample_index = 0
        self.running = cfg.autostart
        self.burst_left = 0
        self.next_due = t0
        values = cfg.values
        self.source: Any = None
        self._sample: Callable[[int], int]
        if isinstance(values, config.Pattern):
            pattern = values.values
            self._sample = lambda index: pattern[index % len(pattern)] & 0xFFFF
        else:
            # Samples follow the time they stand for, from the stream's start.
            self.source = source_of(values, 0.0)
            per_second = cfg.rate * max(1, cfg.samples)
            self._sample = lambda index: self.source.number(index / per_second, -0x8000, 0xFFFF) & 0xFFFF

    def next_frame(self) -> Optional[bytes]:
        """Generate the next frame: its bytes on the line, or None if dropped."""
        cfg = self.cfg
        self.generated += 1
        n = self.generated
        header = bytes(((((n & 3) << 5) | cfg.tag) & 0x7F, cfg.byte1))
        # Sample values are taken in order; a counter advances only for the
        # samples actually placed in a frame.
        values: List[int] = []
        for _ in range(cfg.samples):
            values.append(self._sample(self.sample_index + len(values)))
        damaged = bool(cfg.damage_every) and n % cfg.damage_every == 0
        while True:
            raw = header + b"".join(_le(x, 2) for x in values)
            check = wire.crc8(raw) ^ (0xFF if damaged else 0)
            frame = wire.escape(raw + bytes((check,))) + b"\xc0"
            if len(frame) <= wire.MAX_FRAME or not values:
                break
            values.pop()
            if self.source is not None:
                self.source.unused()
        self.sample_index += len(values)
        if cfg.drop_every and n % cfg.drop_every == 0:
            return None
        return frame


# ------------------------------------------------------------------ devices

class DeviceState:
    """A device's behaviour and state during one emulator run."""

    def __init__(self, cfg: config.Device, t0: float):
        self.cfg = cfg
        self.address = cfg.address
        self.t0 = t0
        self.by_id: Dict[int, config.Entry] = cfg.by_id()
        self.registers: Dict[str, bytes] = {}
        for name, v in cfg.registers.items():
            self.registers[name] = v if isinstance(v, bytes) else _le(v, 3)
        self.sources: Dict[str, Any] = {}
        for c in cfg.commands.values():
            if isinstance(c.value, (config.Count, config.Fixed, config.Ramp, config.Sine)):
                self.sources[c.name] = source_of(c.value, t0)
        self.busy_until = 0.0
        # Not-ready bookkeeping per query: (epoch or None, NOD answers since)
        self.ready_epoch: Dict[str, Optional[float]] = {}
        self.nod_count: Dict[str, int] = {}
        for c in cfg.commands.values():
            if c.not_ready is not None:
                self.ready_epoch[c.name] = None if c.not_ready.after else t0
                self.nod_count[c.name] = 0
        self.fault_count: Dict[Optional[str], int] = {}
        self.stream = StreamState(cfg.stream, t0) if cfg.stream else None

    # -- faults -----------------------------------------------------------

    def _fault(self, cmd: Optional[config.Entry]) -> Optional[config.Fault]:
        dev = self.cfg.fault
        own = cmd.fault if cmd is not None else None
        fault = dev.merged(own) if dev is not None else own
        if fault is None:
            return None
        key = cmd.name if cmd is not None else None
        n = self.fault_count.get(key, 0) + 1
        self.fault_count[key] = n
        return fault if n % fault.every == 0 else None

    def _signal(self, code: int, cmd: Optional[config.Entry], action: Optional[Tuple[Any, ...]] = None) -> Reply:
        label = cmd.name if cmd is not None else ""
        return Reply(SIGNAL, code=code, fault=self._fault(cmd), action=action, label=label)

    # -- requests ---------------------------------------------------------

    def handle(self, decoded: bytes, now: float) -> Reply:
        """Answer one decoded request frame addressed to this device."""
        if len(decoded) < 3 or wire.crc8(decoded) != 0:
            return self._signal(codes.NAK, None)
        payload = decoded[:-1]
        cid = payload[1]
        cmd = self.by_id.get(cid)
        if cmd is not None:
            if len(payload) != cmd.kind.request_length:
                return self._signal(codes.NAK, cmd)
            if isinstance(cmd, config.Query):
                return self._query(cmd, payload, now)
            return self._command(cmd, payload[2:], now)
        sink = self.cfg.data
        if sink is not None and len(payload) == cid + 2:
            return self._command(sink, payload[2:], now)
        return self._signal(codes.ACN, None)

    def _ready(self, cmd: config.Query, now: float) -> bool:
        nr = cmd.not_ready
        if nr is None:
            return True
        epoch = self.ready_epoch[cmd.name]
        if epoch is not None and self.nod_count[cmd.name] >= nr.reads and (now - epoch) * 1000.0 >= nr.ms:
            return True
        self.nod_count[cmd.name] += 1
        return False

    def _query(self, cmd: config.Query, payload: bytes, now: float) -> Reply:
        if not self._ready(cmd, now):
            return self._signal(codes.NOD, cmd)
        value = cmd.value
        assert value is not None
        kind = cmd.kind
        if isinstance(value, config.Register):
            stored = self.registers.get(value.name, b"")
            data = stored if kind.width is None else (stored + bytes(3))[:kind.width]
        elif isinstance(value, config.FixedData):
            data = value.data
        elif kind.width is None:
            lo, hi = config.data_range(cmd.length)
            data = _le(self.sources[cmd.name].number(now, lo, hi), cmd.length)
        else:
            data = _le(self.sources[cmd.name].number(now, kind.lo, kind.hi), kind.width)
        return Reply(DATA, header=payload[:2], data=data, fault=self._fault(cmd), label=cmd.name)

    def _command(self, cmd: config.Command, arg: bytes, now: float) -> Reply:
        if now < self.busy_until or cmd.reply == "ACW":
            return self._signal(codes.ACW, cmd)
        if cmd.store is not None:
            self.registers[cmd.store] = bytes(arg)
        for qname, q in self.cfg.commands.items():
            if q.not_ready is not None and q.not_ready.after == cmd.name:
                self.ready_epoch[qname] = now
                self.nod_count[qname] = 0
        if cmd.busy_ms:
            self.busy_until = now + cmd.busy_ms / 1000.0
        action: Optional[Tuple[Any, ...]] = None
        if cmd.stream == "burst":
            count = cmd.frames if cmd.kind.name == "send_simple" else int.from_bytes(arg, "little")
            action = ("burst", count)
        elif cmd.stream is not None:
            action = (cmd.stream,)
        assert cmd.reply is not None   # the device's default reply fills in a command's own
        return self._signal(codes.BY_NAME[cmd.reply], cmd, action)
