"""Bytes on the bus: CRC-8 and SLIP framing.

A frame on the line is its payload and a CRC-8 of the payload, both
SLIP-escaped, closed by one END byte.  Devices answer a request with a data
frame (two header bytes, the data, the CRC) or with a one-byte signal that
carries no CRC; their codes are in :mod:`.codes`.
"""

from __future__ import annotations

END = 0xC0
ESC = 0xDB
ESC_END = 0xDC
ESC_ESC = 0xDD

# Longest frame the host accepts on the line, END included.
MAX_FRAME = 128
# Most samples one stream frame can carry (124 data bytes).
MAX_SAMPLES = 62


def _make_table() -> bytes:
    table = bytearray(256)
    for i in range(256):
        c = i
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xFF if c & 0x80 else (c << 1) & 0xFF
        table[i] = c
    return bytes(table)


_CRC_TABLE = _make_table()


def crc8(data: bytes) -> int:
    """CRC-8/SMBUS: polynomial 0x07, initial value 0, nothing reflected."""
    c = 0
    table = _CRC_TABLE
    for b in data:
        c = table[c ^ b]
    return c


def escape(data: bytes) -> bytes:
    """SLIP-escape ``data`` (no END added)."""
    if END not in data and ESC not in data:
        return bytes(data)
    return bytes(data).replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")


def encode(payload: bytes) -> bytes:
    """Frame ``payload``: escaped payload, escaped CRC-8, END."""
    return escape(bytes(payload) + bytes((crc8(payload),))) + b"\xc0"


def encode_signal(code: int) -> bytes:
    """A signal on the line: the code (escaped) and END, no CRC."""
    return escape(bytes((code,))) + b"\xc0"


def decode(frame: bytes) -> bytes:
    """Undo SLIP escaping up to the first END.

    An ESC is remembered until ESC_END or ESC_ESC follows; other bytes pass
    unchanged, and a trailing ESC is dropped.  (The link decodes alike, byte
    for byte: the monitor and the emulator rely on reading what it reads.)
    """
    if ESC not in frame:
        end = frame.find(b"\xc0")
        return bytes(frame if end < 0 else frame[:end])
    out = bytearray()
    escaped = False
    for b in frame:
        if b == END:
            break
        if b == ESC:
            escaped = True
        elif escaped and b == ESC_END:
            out.append(END)
            escaped = False
        elif escaped and b == ESC_ESC:
            out.append(ESC)
            escaped = False
        else:
            out.append(b)
    return bytes(out)


def hexline(data: bytes) -> str:
    """Lower-case hex, one space between bytes."""
    return " ".join("%02x" % b for b in data)
