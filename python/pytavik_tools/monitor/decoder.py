"""Watching a bus: the bytes a second adapter hears, turned into events.

A :class:`Decoder` takes the bytes heard on the line with the time they were
read and gives back :class:`Event` objects, one per frame, in the order the
frames went by:

* ``request``: a frame from the host: ``address``, ``command``, ``arguments``;
* ``reply``: a data reply, paired with the request before it: the request's
  ``address`` and ``command``, the reply's ``data`` and the device's
  ``response`` time (None when the reply came in the same read as the
  request, as on the emulator's tap: then it was not measured);
* ``signal``: a one-byte signal (``code``, ``abbreviation``, ``meaning``),
  paired like a reply when a request is waiting for one;
* ``stream``: a stream frame: ``tag``, ``sequence``, the running ``number``
  (the sequence numbers unwrapped, as a reader of the stream counts them)
  and the ``samples``;
* ``damaged``: a frame that fails its CRC test, decodes to too few bytes,
  runs past the longest frame without an END, or stops before its END
  (``reason``); paired like a reply when a request is waiting;

and one event that is no frame: ``dsc``, a request that got no reply within
the window (a request followed by silence, or by another request).

Every event carries ``time`` (seconds since the start, at microsecond
resolution), ``raw`` (the bytes as they were on the line, END and the idle
END bytes ahead of the frame included, at most :data:`IDLE_KEPT` of them)
and ``frame`` (the bytes after SLIP decoding, CRC included).  The events of
one input are the same however the input is cut into reads, and the work
and the memory they take grow with the input alone, whatever it holds.

Telling frames apart: a one-byte frame above 0x80 is a signal; a frame that
comes within the window after a request is its reply; any other well-formed
frame is a stream frame when it has the shape of one (an even number of at
least 4 data bytes, with byte 1 other than the data length, which is how a
data block request reads) or, when stream tags are given, when it carries
one of those tags and an even number of data bytes; else it is a request.

:func:`~pytavik_tools.monitor.port.watch` yields the events heard on a
port (opened receive-only, set raw at the rate, restored afterwards);
:func:`~pytavik_tools.monitor.capture.replay` yields them again from a
JSON-lines file that ``pytavik monitor --out`` wrote;
:class:`~pytavik_tools.monitor.summary.Summary` sums events up per device
address.
"""

from __future__ import annotations

import re
from array import array
from typing import Any, Dict, Iterable, List, Mapping, Optional, Set, Tuple, TypeVar

from .. import rates, wire

# How long a device may take to answer, and how long a frame may pause
# before its END, as the host's reply window (10 ms).
WINDOW = 0.010
# The longest frame the host takes: 127 bytes ahead of the END.
MAX_BODY = wire.MAX_FRAME - 1
# The idle END bytes ahead of a frame that its raw bytes keep; those before
# them are counted (Decoder.idle), not kept: a line idling with ENDs for
# hours holds no memory.
IDLE_KEPT = wire.MAX_FRAME

REQUEST = "request"
REPLY = "reply"
SIGNAL = "signal"
STREAM = "stream"
DAMAGED = "damaged"
DSC = "dsc"
FRAME_KINDS = (REQUEST, REPLY, SIGNAL, STREAM, DAMAGED)

# Reasons of a damaged frame.
BAD_CRC = "bad CRC"
TOO_SHORT = "too short"
TOO_LONG = "too long"
UNFINISHED = "unfinished"

_END = b"\xc0"
_ESC = 0xDB
_NOT_END = re.compile(b"[^\xc0]")

# Line rates in kbit/s, as the other commands take them, and their speeds.
RATES = {kbps: rates.SPEEDS[bps] for kbps, bps in zip(rates.RATES_KBPS, rates.RATES_BPS)}

SignalTable = Mapping[int, Tuple[str, str]]


def _us(t: float) -> float:
    """A time rounded to the microsecond, as events carry it."""
    return round(t, 6)


class Event:
    """One frame heard on the bus (or one request left without a reply).

    Fields that a kind does not have are None.  :meth:`as_dict` gives the
    JSON form, :meth:`text` the line ``pytavik monitor`` prints.
    """

    __slots__ = ("time", "kind", "raw", "frame", "address", "command", "arguments", "data",
                 "code", "abbreviation", "meaning", "tag", "sequence", "number", "samples",
                 "response", "reason")

    def __init__(self, time: float, kind: str, raw: bytes, frame: bytes):
        self.time = time
        self.kind = kind
        self.raw = raw
        self.frame = frame
        self.address: Optional[int] = None
        self.command: Optional[int] = None
        self.arguments: Optional[bytes] = None
        self.data: Optional[bytes] = None
        self.code: Optional[int] = None
        self.abbreviation: Optional[str] = None
        self.meaning: Optional[str] = None
        self.tag: Optional[int] = None
        self.sequence: Optional[int] = None
        self.number: Optional[int] = None
        self.samples: Optional[List[int]] = None
        self.response: Optional[float] = None
        self.reason: Optional[str] = None

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Event):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in Event.__slots__)

    def __repr__(self) -> str:
        return "Event(%s)" % ", ".join("%s=%r" % (k, v) for k, v in self.as_dict().items())

    def as_dict(self) -> Dict[str, Any]:
        """The JSON form: ``time``, ``kind``, ``hex``, ``raw`` and the kind's fields."""
        d: Dict[str, Any] = {"time": self.time, "kind": self.kind, "hex": self.frame.hex(),
                             "raw": self.raw.hex()}
        if self.address is not None:
            d["address"] = self.address
        if self.command is not None:
            d["command"] = self.command
        kind = self.kind
        if kind == REQUEST:
            d["arguments"] = self.arguments.hex()  # type: ignore[union-attr]
        elif kind == REPLY:
            d["data"] = self.data.hex()  # type: ignore[union-attr]
        elif kind == SIGNAL:
            d["code"] = self.code
            d["abbreviation"] = self.abbreviation
            d["meaning"] = self.meaning
        elif kind == STREAM:
            d["tag"] = self.tag
            d["sequence"] = self.sequence
            d["number"] = self.number
            d["samples"] = self.samples
        elif kind == DAMAGED:
            d["reason"] = self.reason
        if self.response is not None:
            d["response"] = self.response
        return d

    def text(self) -> str:
        """One line: the time, the frame's bytes in hex, and what the frame is."""
        kind = self.kind
        if kind == DSC:
            return "%12.6f  %-30s no reply from %d to command 0x%02x: DSC" % (
                self.time, "-", _set(self.address), _set(self.command))
        shown = self.raw if kind == DAMAGED else self.frame
        hexed = wire.hexline(shown)
        if kind == REQUEST:
            what = "request  to %d: command 0x%02x" % (_set(self.address), _set(self.command))
            if self.arguments and len(self.arguments) == self.command:
                # The second byte counts the bytes after it, as a sendData
                # block's length does (the wire cannot tell the two apart).
                what = "request  to %d: data [%d] %s (or command 0x%02x with them as arguments)" % (
                    _set(self.address), len(self.arguments), wire.hexline(self.arguments), _set(self.command))
            elif self.arguments:
                what += " arguments " + wire.hexline(self.arguments)
        elif kind == STREAM:
            what = "stream   tag %d seq %d #%d: %s" % (_set(self.tag), _set(self.sequence), _set(self.number),
                                                      " ".join(map(str, _set(self.samples))))
        else:
            if kind == REPLY:
                data = _set(self.data)
                what = "reply    data [%d] %s" % (len(data), wire.hexline(data))
            elif kind == SIGNAL:
                if self.abbreviation is None:
                    what = "signal   0x%02x (not in the signal table)" % _set(self.code)
                else:
                    # The table's meanings may end in a blank: the line never does.
                    what = "signal   %s %s" % (self.abbreviation, _set(self.meaning).rstrip())
            else:
                what = "damaged  %s" % self.reason
            if self.address is not None:
                what += "  from %d (0x%02x)" % (self.address, _set(self.command))
                if self.response is not None:
                    what += " in %.0f us" % (self.response * 1e6)
        return "%12.6f  %-30s %s" % (self.time, hexed, what)


_T = TypeVar("_T")


def _set(value: Optional[_T]) -> _T:
    """A field that the event's kind always has."""
    assert value is not None
    return value


def _unescape(body: bytes) -> bytes:
    return wire.decode(body) if _ESC in body else body


class Decoder:
    """Bytes heard on the line, with the time of their read, to events.

    :meth:`feed` takes the bytes of one read and its time (seconds, any
    clock; events carry them rounded to the microsecond, less ``start``);
    :meth:`expire` tells the decoder that the line has been silent up to a
    time, so that it can report a request that got no reply and a frame that
    stopped before its END; :meth:`close` ends the input.  Each returns the
    events that are complete, in order.

    ``window``: how long a device may take to answer a request, and how long
    a frame may pause before its END (seconds).  ``stream_tags``: the tags
    of the stream frames to expect (None: tell them by their shape).
    ``signals``: the table of signal codes, code to (abbreviation, meaning)
    (default: ``pytavik.signals``).

    Every byte fed comes back in the ``raw`` of one event, except idle END
    bytes: those beyond the last :data:`IDLE_KEPT` ahead of a frame, and
    those still waiting for a frame to precede when the input ends
    (:attr:`idle` counts both).
    """

    def __init__(self, window: float = WINDOW, stream_tags: Optional[Iterable[int]] = None,
                 signals: Optional[SignalTable] = None, start: float = 0.0):
        if signals is None:
            import pytavik
            signals = pytavik.signals
        self.window = window
        self.start = start
        self.signals = signals
        self.stream_tags: Optional[Set[int]] = None if stream_tags is None else set(stream_tags)
        self.idle = 0
        self._buf = bytearray()      # bytes of the frame under way, idle ENDs ahead included
        self._last = 0.0              # when the last of them was read
        self._pending: Optional[Event] = None   # a request waiting for its reply
        self._sequence: Dict[int, Tuple[int, int]] = {}   # tag: (last sequence, number)
        self._signal_cache: Dict[int, Tuple[Optional[str], Optional[str]]] = {}

    # -- input ------------------------------------------------------------

    def feed(self, data: bytes, now: float) -> List[Event]:
        """The bytes of one read, read at ``now``: the events they complete."""
        t = _us(now - self.start)
        out: List[Event] = []
        if not data:
            return out
        buf = self._buf
        buf += data
        size = len(buf)
        start = 0
        not_end = _NOT_END.search
        while start < size:
            first = not_end(buf, start)
            body = size if first is None else first.start()
            if body - start > IDLE_KEPT:
                self.idle += body - start - IDLE_KEPT
                start = body - IDLE_KEPT
            end = buf.find(_END, body)
            if end < 0:
                if size - body > MAX_BODY:
                    end = body + wire.MAX_FRAME
                    self._damaged(bytes(buf[start:end]), _unescape(bytes(buf[body:end])), TOO_LONG, t, out)
                    start = end
                    continue
                break
            if end - body > MAX_BODY:
                end = body + wire.MAX_FRAME
                self._damaged(bytes(buf[start:end]), _unescape(bytes(buf[body:end])), TOO_LONG, t, out)
                start = end
                continue
            self._frame(bytes(buf[start:end + 1]), bytes(buf[body:end]), t, out)
            start = end + 1
        if start:
            del buf[:start]
        self._last = t
        return out

    def expire(self, now: float) -> List[Event]:
        """The line has been seen silent up to ``now`` (a wait for bytes found
        none): a frame that stopped before its END more than the window ago
        is unfinished, a request that waited longer than the window got no
        reply.  Only seen silence decides this, never the times of reads: a
        watcher held up by its machine reads late, not the line.
        """
        t = _us(now - self.start)
        out: List[Event] = []
        if self._buf and self._buf.strip(_END):
            if t - self._last <= self.window:
                return out      # a frame under way (a reply that has begun, say)
            self._unfinished(out)
        if self._pending is not None and t - self._pending.time > self.window:
            self._no_reply(out, t)
        return out

    def close(self, now: Optional[float] = None) -> List[Event]:
        """The input ends (at ``now``, or with unlimited silence when None)."""
        out: List[Event] = []
        buf = self._buf
        if any(b != 0xC0 for b in buf):
            self._unfinished(out)
        else:
            self.idle += len(buf)
            del buf[:]
        pending = self._pending
        if pending is not None:
            if now is None:
                self._no_reply(out, _us(pending.time + self.window))
            elif _us(now - self.start) - pending.time > self.window:
                self._no_reply(out, _us(now - self.start))
        return out

    def deadline(self) -> Optional[float]:
        """When silence would complete an event (on the clock of ``feed``), or None."""
        if self._buf and self._buf.strip(_END):
            since = self._last          # a frame under way decides, not the request before it
        elif self._pending is not None:
            since = self._pending.time
        else:
            return None
        return since + self.window + self.start

    # -- frames -----------------------------------------------------------

    def _unfinished(self, out: List[Event]) -> None:
        buf = self._buf
        raw = bytes(buf)
        del buf[:]
        body = raw.lstrip(_END)
        ev = self._damaged(raw, _unescape(body), UNFINISHED, self._last, out)
        if ev.address is not None:
            # The host got nothing whole: no reply, as it sees it.
            dsc = Event(ev.time, DSC, b"", b"")
            dsc.address, dsc.command = ev.address, ev.command
            out.append(dsc)

    def _frame(self, raw: bytes, body: bytes, t: float, out: List[Event]) -> None:
        frame = _unescape(body)
        n = len(frame)
        if n == 1 and frame[0] > 0x80:
            ev = Event(t, SIGNAL, raw, frame)
            code = frame[0]
            ev.code = code
            row = self._signal_cache.get(code)
            if row is None:
                got = self.signals.get(code)
                row = self._signal_cache[code] = (got[0], got[1]) if got else (None, None)
            ev.abbreviation, ev.meaning = row
            self._answer(ev)
            out.append(ev)
            return
        if n < 3:
            self._damaged(raw, frame, TOO_SHORT, t, out)
            return
        if wire.crc8(frame):
            self._damaged(raw, frame, BAD_CRC, t, out)
            return
        if self._pending is not None:
            ev = Event(t, REPLY, raw, frame)
            ev.data = frame[2:-1]
            self._answer(ev)
            out.append(ev)
            return
        size = n - 3
        tag = frame[0] & 0x1F
        tags = self.stream_tags
        if size % 2 == 0 and (size >= 4 and frame[1] != size if tags is None
                              else size >= 2 and tag in tags):
            out.append(self._stream(raw, frame, tag, t))
            return
        ev = Event(t, REQUEST, raw, frame)
        ev.address = frame[0]
        ev.command = frame[1]
        ev.arguments = frame[2:-1]
        self._pending = ev
        out.append(ev)

    def _stream(self, raw: bytes, frame: bytes, tag: int, t: float) -> Event:
        ev = Event(t, STREAM, raw, frame)
        s = (frame[0] >> 5) & 3
        last, number = self._sequence.get(tag, (0, 0))
        number += (s - last) & 3
        self._sequence[tag] = (s, number)
        ev.tag = tag
        ev.sequence = s
        ev.number = number
        data = frame[2:-1]
        ev.samples = list(array("H", data)) if _LITTLE else [
            data[i] | data[i + 1] << 8 for i in range(0, len(data), 2)]
        return ev

    def _damaged(self, raw: bytes, frame: bytes, reason: str, t: float, out: List[Event]) -> Event:
        ev = Event(t, DAMAGED, raw, frame)
        ev.reason = reason
        self._answer(ev)
        out.append(ev)
        return ev

    def _answer(self, ev: Event) -> None:
        """Pair a reply, signal or damaged frame with the request waiting, if any."""
        req = self._pending
        if req is None:
            return
        self._pending = None
        ev.address = req.address
        ev.command = req.command
        # Heard in the same read as the request (as on the emulator's tap,
        # which copies both at once), the answer's time is not measured.
        ev.response = _us(ev.time - req.time) if ev.time != req.time else None

    def _no_reply(self, out: List[Event], t: float) -> None:
        req = self._pending
        assert req is not None
        self._pending = None
        ev = Event(t, DSC, b"", b"")
        ev.address = req.address
        ev.command = req.command
        out.append(ev)


_LITTLE = array("H", b"\x01\x00")[0] == 1
