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

:func:`watch` yields the events heard on a port (opened receive-only, set
raw at the rate, restored afterwards); :func:`replay` yields them again from
a JSON-lines file that ``pytavik monitor --out`` wrote; :class:`Summary`
sums events up per device address.
"""

from __future__ import annotations

import errno
import json
import math
import os
import re
import select
import statistics
import termios
import time
from array import array
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence,
                    Set, Tuple)

from . import wire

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
# (PyPy's termios lacks B921600: its value on Linux stands in.)
RATES = {115: termios.B115200, 230: termios.B230400, 460: termios.B460800,
         921: getattr(termios, "B921600", 0o010007)}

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
                self.time, "-", self.address, self.command)
        shown = self.raw if kind == DAMAGED else self.frame
        hexed = wire.hexline(shown)
        if kind == REQUEST:
            what = "request  to %d: command 0x%02x" % (self.address, self.command)
            if self.arguments and len(self.arguments) == self.command:
                # The second byte counts the bytes after it, as a sendData
                # block's length does (the wire cannot tell the two apart).
                what = "request  to %d: data [%d] %s (or command 0x%02x with them as arguments)" % (
                    self.address, len(self.arguments), wire.hexline(self.arguments), self.command)
            elif self.arguments:
                what += " arguments " + wire.hexline(self.arguments)
        elif kind == STREAM:
            what = "stream   tag %d seq %d #%d: %s" % (self.tag, self.sequence, self.number,
                                                      " ".join(map(str, self.samples)))
        else:
            if kind == REPLY:
                what = "reply    data [%d] %s" % (len(self.data), wire.hexline(self.data))
            elif kind == SIGNAL:
                if self.abbreviation is None:
                    what = "signal   0x%02x (not in the signal table)" % self.code
                else:
                    what = "signal   %s %s" % (self.abbreviation, self.meaning.rstrip())
            else:
                what = "damaged  %s" % self.reason
            if self.address is not None:
                what += "  from %d (0x%02x)" % (self.address, self.command)
                if self.response is not None:
                    what += " in %.0f us" % (self.response * 1e6)
        return "%12.6f  %-30s %s" % (self.time, hexed, what)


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


# ------------------------------------------------------------------ summary

def _percentile(ordered: Sequence[float], fraction: float) -> float:
    """Nearest-rank percentile of sorted values."""
    rank = math.ceil(fraction * len(ordered) - 1e-9)
    return ordered[min(max(rank, 1), len(ordered)) - 1]


class _Device:
    __slots__ = ("requests", "replies", "signals", "dsc", "damaged", "responses")

    def __init__(self) -> None:
        self.requests = 0
        self.replies = 0
        self.signals: Dict[str, int] = {}
        self.dsc = 0
        self.damaged = 0
        self.responses = array("d")


class Summary:
    """Counts of the events per device address, and the stream frames per tag.

    ``add(event)`` counts one event.  Replies, signals and damaged frames
    count for the address of the request they answer; those that answer no
    request count apart (``other``).  A response time counts for every
    reply and every signal that answers a request.
    """

    def __init__(self) -> None:
        self.devices: Dict[int, _Device] = {}
        self.other = _Device()
        self.streams: Dict[int, List[int]] = {}   # tag: [frames, missed, last number]
        self.frames = 0
        self.first: Optional[float] = None
        self.last: Optional[float] = None

    def add(self, ev: Event) -> None:
        kind = ev.kind
        if kind != DSC:
            self.frames += 1
            if self.first is None:
                self.first = ev.time
            self.last = ev.time
        if kind == STREAM:
            s = self.streams.get(ev.tag)  # type: ignore[arg-type]
            if s is None:
                self.streams[ev.tag] = [1, 0, ev.number]  # type: ignore[index]
            else:
                s[0] += 1
                s[1] += max(0, ev.number - s[2] - 1)  # type: ignore[operator]
                s[2] = ev.number  # type: ignore[assignment]
            return
        address = ev.address
        if address is None:
            dev = self.other
        else:
            dev = self.devices.get(address)
            if dev is None:
                dev = self.devices[address] = _Device()
        if kind == REQUEST:
            dev.requests += 1
        elif kind == REPLY:
            dev.replies += 1
        elif kind == SIGNAL:
            name = ev.abbreviation or "0x%02x" % ev.code  # type: ignore[str-format]
            dev.signals[name] = dev.signals.get(name, 0) + 1
        elif kind == DAMAGED:
            dev.damaged += 1
        elif kind == DSC:
            dev.dsc += 1
        if ev.response is not None and kind in (REPLY, SIGNAL):
            dev.responses.append(ev.response)

    @staticmethod
    def _device_dict(dev: _Device) -> Dict[str, Any]:
        d: Dict[str, Any] = {"requests": dev.requests, "replies": dev.replies,
                             "signals": dict(sorted(dev.signals.items())), "dsc": dev.dsc,
                             "damaged": dev.damaged}
        if dev.responses:
            ordered = sorted(dev.responses)
            d["response"] = {"count": len(ordered), "median": _us(statistics.median(ordered)),
                             "p99": _percentile(ordered, 0.99), "max": ordered[-1]}
        else:
            d["response"] = None
        return d

    def as_dict(self, seconds: Optional[float] = None) -> Dict[str, Any]:
        """The JSON form (``kind`` "summary"); ``seconds``: how long the bus was watched."""
        devices = []
        for address in sorted(self.devices):
            d = self._device_dict(self.devices[address])
            d = dict(address=address, **d)
            devices.append(d)
        return {"kind": "summary", "seconds": seconds, "frames": self.frames, "devices": devices,
                "streams": [{"tag": tag, "frames": s[0], "missed": s[1]}
                            for tag, s in sorted(self.streams.items())],
                "other": self._device_dict(self.other)}

    def text(self, seconds: Optional[float] = None) -> str:
        """The summary as a table, for the screen."""
        lines = ["summary: %d frame%s%s" % (self.frames, "" if self.frames == 1 else "s",
                                            " in %.3f s" % seconds if seconds is not None else "")]
        rows = [("address", "requests", "replies", "signals", "DSC", "damaged",
                 "response median / p99 / max")]
        entries = [(str(a), self.devices[a]) for a in sorted(self.devices)]
        o = self.other
        if o.replies or o.signals or o.damaged:
            entries.append(("other", o))
        for name, dev in entries:
            d = self._device_dict(dev)
            signals = " ".join("%s %d" % kv for kv in d["signals"].items()) or "-"
            r = d["response"]
            times = ("%.3f / %.3f / %.3f ms" % (r["median"] * 1e3, r["p99"] * 1e3, r["max"] * 1e3)
                     if r else "-")
            rows.append((name, str(d["requests"]), str(d["replies"]), signals, str(d["dsc"]),
                         str(d["damaged"]), times))
        widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
        for row in rows:
            lines.append("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        for tag, s in sorted(self.streams.items()):
            lines.append("stream tag %d: %d frame%s, %d missed" % (tag, s[0], "" if s[0] == 1 else "s", s[1]))
        return "\n".join(lines)


# ------------------------------------------------------------------ the port

class PortError(OSError):
    """The port cannot be opened, set up or read."""


class Port:
    """A serial port opened receive-only: never written to, set raw at the
    rate and put back as it was on :meth:`close`.

    ``path`` may also name a pipe or another file that is no terminal: it is
    then read as it is.
    """

    def __init__(self, path: str, rate: int = 115):
        if rate not in RATES:
            raise ValueError("--rate %d: Unsupported exchange rate" % rate)
        self.path = path
        self.fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        self.saved: Optional[list] = None
        try:
            if os.isatty(self.fd):
                self.saved = termios.tcgetattr(self.fd)
                # What came before the start is not ours to report; from the
                # moment the line is set up, every byte is.
                termios.tcflush(self.fd, termios.TCIFLUSH)
                termios.tcsetattr(self.fd, termios.TCSANOW, _raw(self.saved, RATES[rate]))
        except BaseException:
            self.close()
            raise

    def read(self) -> bytes:
        """What the port holds now (b"" if nothing); raises EOFError when the
        line is gone, :class:`PortError` when reading it fails."""
        try:
            data = os.read(self.fd, 65536)
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError as e:
            if e.errno == errno.EIO:   # the terminal has hung up
                raise EOFError(str(e)) from None
            raise PortError(e.errno, e.strerror, self.path) from None
        if not data:
            raise EOFError("end of file")
        return data

    def close(self) -> None:
        fd, self.fd = self.fd, -1
        if fd < 0:
            return
        try:
            if self.saved is not None:
                try:
                    termios.tcsetattr(fd, termios.TCSANOW, self.saved)
                except termios.error:
                    pass   # the line is gone: there is nothing left to restore
        finally:
            os.close(fd)

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _raw(saved: list, speed: int) -> list:
    """Terminal settings for receiving only: raw, 8 bits, no flow control, reads never wait."""
    iflag, oflag, cflag, lflag, _ispeed, _ospeed, cc = saved
    iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
               | termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF)
    oflag &= ~termios.OPOST
    lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    cflag &= ~(termios.CSIZE | termios.PARENB | termios.CSTOPB)
    cflag |= termios.CS8 | termios.CLOCAL | termios.CREAD
    cc = list(cc)
    cc[termios.VMIN] = 0
    cc[termios.VTIME] = 0
    return [iflag, oflag, cflag, lflag, speed, speed, cc]


def batches(port: Port, decoder: Decoder, clock: Callable[[], float] = time.monotonic,
            idle: float = 0.1) -> Iterator[List[Event]]:
    """The events heard on ``port``, a list per read and one per silence of
    ``idle`` seconds or one that completes events (often empty), until the
    line is gone.  Time stamps come from ``clock`` at each read.  A port
    that fails raises :class:`PortError`; the events completed before it
    have been yielded."""
    poller = select.poll()
    poller.register(port.fd, select.POLLIN)
    poll = poller.poll
    read = port.read
    feed = decoder.feed
    while True:
        due = decoder.deadline()
        if due is None:
            timeout = idle
        else:
            timeout = max(0.0, due - clock()) + 0.0005
        events = poll(math.ceil(timeout * 1000.0))
        if not events:
            yield decoder.expire(clock())
            continue
        flags = events[0][1]
        if flags & select.POLLIN:
            try:
                data = read()
            except EOFError:
                break
            if data:
                yield feed(data, clock())
            continue
        if flags & select.POLLHUP:
            break   # hung up: the line is gone
        # An error: the read says which (or that the line is gone).
        try:
            data = read()
        except EOFError:
            break
        if data:
            yield feed(data, clock())
            continue
        raise PortError(errno.EIO, "the port reports an error", port.path)
    done = decoder.close(clock())
    if done:
        yield done


def watch(path: str, rate: int = 115, *, window: float = WINDOW,
          stream_tags: Optional[Iterable[int]] = None,
          signals: Optional[SignalTable] = None) -> Iterator[Event]:
    """The events heard on the port at ``path`` as they come, until the line
    is gone (or the caller stops).  The port is opened receive-only and set
    raw at ``rate`` (kbit/s: 115, 230, 460 or 921), and its settings are
    restored when the iteration ends.  Times count from the opening::

        for event in monitor.watch("/dev/ttyUSB1", 921):
            print(event.text())
    """
    start = time.monotonic()
    decoder = Decoder(window, stream_tags, signals, start=start)
    with Port(path, rate) as port:
        for batch in batches(port, decoder):
            yield from batch


def _number(obj: Dict[str, Any], name: str, low: float) -> Optional[float]:
    """A summary's number (None when absent or null); ValueError for anything
    else, or one below ``low``."""
    value = obj.get(name)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not low <= value < math.inf:
        raise ValueError("%s is not a number of %g or more: %r" % (name, low, value))
    return float(value)


def replay(lines: Any, *, window: Optional[float] = None,
           stream_tags: Optional[Iterable[int]] = None,
           signals: Optional[SignalTable] = None) -> Iterator[Event]:
    """The events of a capture again: ``lines`` is a path to a JSON-lines
    file that ``pytavik monitor --out`` (or ``--json``) wrote, or an iterable
    of its lines.  The bytes of its frames are decoded anew at their times,
    so the events come back as they were heard (with the same ``window`` and
    ``stream_tags``: by default those the capture names in its summary line).
    """
    if isinstance(lines, (str, bytes, os.PathLike)):
        with open(lines, encoding="utf-8") as f:
            yield from replay(f, window=window, stream_tags=stream_tags, signals=signals)
        return
    # (time, bytes heard, or None where silence was seen)
    records: List[Tuple[float, Optional[bytes]]] = []
    end: Optional[float] = None
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line:
            continue
        try:
            obj = json.loads(line)
            kind = obj["kind"]
            if kind in FRAME_KINDS:
                records.append((float(obj["time"]), bytes.fromhex(obj["raw"])))
                if obj.get("reason") == UNFINISHED:
                    records.append((float(obj["time"]), None))
            elif kind == DSC:
                records.append((float(obj["time"]), None))
            elif kind == "summary":
                end = _number(obj, "seconds", 0.0)
                ms = _number(obj, "window", 0.0)
                if window is None and ms is not None:
                    window = ms / 1000.0
                tags = obj.get("stream_tags")
                if tags is not None and (not isinstance(tags, list) or not all(
                        type(tag) is int and 0 <= tag <= 31 for tag in tags)):
                    raise ValueError("stream_tags is not a list of tags from 0 to 31: %r" % (tags,))
                if stream_tags is None and tags is not None:
                    stream_tags = tags
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            raise ValueError("line %d: not a frame of a capture: %s" % (number, e)) from None
    w = WINDOW if window is None else window
    decoder = Decoder(w, stream_tags, signals)
    for t, raw in records:
        if raw is None:
            # The silence that was seen: at a DSC's time, or right after the
            # window behind an unfinished frame's last bytes.
            yield from decoder.expire(t if decoder._pending is not None and not decoder._buf.strip(_END)
                                      else t + w + 2e-6)
        else:
            yield from decoder.feed(raw, t)
    yield from decoder.close(end)
