"""A plain bus client for the emulator tests.

The tests' frame codec (in conftest) is written apart from
``pytavik_tools.wire``, so the emulator is checked against an independent
encoding; the tests in this module pin that codec to known vectors.
"""

import os
import select
import sys
import termios
import time

import pytest

try:
    import pytavik_tools  # noqa: F401
except ImportError:  # running from the source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))

from conftest import ACK, ACN, ACW, ACY, END, ESC, NAK, NOD, crc8  # noqa: E402,F401
from conftest import escape as slip  # noqa: E402,F401
from conftest import slip as frame  # noqa: E402,F401


def unslip(raw):
    out, esc = bytearray(), False
    for b in raw:
        if b == END:
            break
        if b == ESC:
            esc = True
        elif esc and b == 0xDC:
            out.append(END)
            esc = False
        elif esc and b == 0xDD:
            out.append(ESC)
            esc = False
        else:
            out.append(b)
    return bytes(out)


def split_frames(raw):
    """Cut raw line bytes into frames (END included); leading ENDs dropped."""
    frames, cur = [], bytearray()
    for b in raw:
        cur.append(b)
        if b == END:
            if len(cur) > 1:
                frames.append(bytes(cur))
            cur = bytearray()
    return frames, bytes(cur)


class Reply:
    """A decoded reply frame: a signal, a data frame, or a damaged frame."""

    def __init__(self, raw):
        self.raw = raw
        self.decoded = unslip(raw)
        d = self.decoded
        self.signal = d[0] if len(d) == 1 and d[0] > 0x80 else None
        self.crc_ok = self.signal is None and len(d) >= 3 and crc8(d) == 0
        self.header = d[:2] if self.crc_ok else None
        self.data = d[2:-1] if self.crc_ok else None

    def __repr__(self):
        return "Reply(%s)" % self.raw.hex(" ")


class Client:
    """The host side of the line, not bound to the 10 ms reply window."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        attrs = termios.tcgetattr(self.fd)
        # raw mode by hand (cfmakeraw)
        attrs[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
                      | termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON)
        attrs[1] &= ~termios.OPOST
        attrs[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
        attrs[2] &= ~(termios.CSIZE | termios.PARENB)
        attrs[2] |= termios.CS8
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.pending = b""

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def flush(self):
        termios.tcflush(self.fd, termios.TCIFLUSH)
        self.pending = b""

    def write(self, raw):
        os.write(self.fd, raw)

    def read_chunks(self, first_timeout=2.0, quiet=0.01, idle=0.3):
        """Read until ``quiet`` s of silence after an END, or ``idle`` s of silence.

        Returns a list of (arrival time, bytes).
        """
        chunks = []
        deadline = time.monotonic() + first_timeout
        seen_end = False
        while True:
            now = time.monotonic()
            if not chunks:
                wait = deadline - now
            else:
                wait = quiet if seen_end else idle
                if now > deadline + 2.0:      # a line that never goes quiet
                    break
            if wait <= 0:
                break
            r, _, _ = select.select([self.fd], [], [], wait)
            if not r:
                break
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                break
            if not data:
                break
            chunks.append((time.monotonic(), data))
            seen_end = seen_end or END in data
        return chunks

    def read_raw(self, **kw):
        return b"".join(d for _, d in self.read_chunks(**kw))

    def ask(self, payload, **kw):
        """Send a request; return the raw bytes that came back (b"" if none)."""
        self.flush()
        self.write(frame(payload))
        return self.read_raw(**kw)

    def request(self, payload, **kw):
        """Send a request; return the first reply frame decoded, or None if silent."""
        raw = self.ask(payload, **kw)
        frames, rest = split_frames(raw)
        self.pending = b"".join(frames[1:]) + rest     # e.g. stream frames behind it
        return Reply(frames[0]) if frames else None

    def read_frames(self, count, timeout=3.0):
        """Read whole frames (END included) until ``count`` or ``timeout``."""
        frames = []
        buf = self.pending
        deadline = time.monotonic() + timeout
        while True:
            got, buf = split_frames(buf)
            frames += got
            if len(frames) >= count:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                buf += os.read(self.fd, 4096)
        self.pending = b"".join(frames[count:]) + buf
        return frames[:count]


def value(reply):
    """Signal code or data bytes of a reply, for compact expectations."""
    if reply is None:
        return None
    if reply.signal is not None:
        return reply.signal
    return reply.data if reply.crc_ok else "bad"


# ----------------------------------------------------- codec known vectors

@pytest.mark.parametrize("data, crc", [
    (b"123456789", 0xF4),
    (b"abc", 0x5F),
    (b"", 0x00),
    (b"\x01", 0x07),
])
def test_crc_vectors(data, crc):
    assert crc8(data) == crc
    assert crc8(data + bytes([crc])) == 0


@pytest.mark.parametrize("payload, wire", [
    ("01 02", "01 02 1b c0"),
    ("01 46", "01 46 db dc c0"),
    ("01 43", "01 43 db dd c0"),
    ("01 c0", "01 db dc 5b c0"),
    ("01 db", "01 db dd 1a c0"),
    ("", "00 c0"),
])
def test_frame_vectors(payload, wire):
    p, w = bytes.fromhex(payload), bytes.fromhex(wire)
    assert frame(p) == w
    assert unslip(w) == p + bytes([crc8(p)])


def test_package_codec_agrees():
    from pytavik_tools import wire

    assert wire.crc8(b"123456789") == 0xF4
    for payload in (b"", b"\x01\x02", b"\x01\x46", b"\xc0\xdb\xc0\xdb", bytes(range(256))):
        assert wire.encode(payload) == frame(payload)
        assert wire.decode(frame(payload)) == unslip(frame(payload))
    assert wire.decode(b"\xdb\x41\xdc") == b"\x41\xc0"
    assert wire.decode(b"\x41\xdb") == b"\x41"
