"""Bytes on the bus: CRC-8, SLIP framing and the one-byte signal codes.

A frame on the line is its payload and a CRC-8 of the payload, both
SLIP-escaped, closed by one END byte.  Devices answer a request with a data
frame (two header bytes, the data, the CRC) or with a one-byte signal that
carries no CRC.
"""

from __future__ import annotations

END = 0xC0
ESC = 0xDB
ESC_END = 0xDC
ESC_ESC = 0xDD

# Signals a device sends in place of data.
ACK = 0x87  # done
NOD = 0xA5  # data not ready
ACN = 0xB4  # no such command
ACY = 0xC3  # command acknowledged
ACW = 0xD2  # busy: the command can't be executed now
# Outcomes of the exchange itself, as the host reports them.
DSC = 0x84  # no response
NAK = 0x96  # broken packet received
COL = 0x86  # collision
UND = 0x90  # unexpected data instead of a signal
EER = 0x83  # general exchange error

SIGNALS = {
    "ACK": ACK, "NOD": NOD, "ACN": ACN, "ACY": ACY, "ACW": ACW,
    "DSC": DSC, "NAK": NAK, "COL": COL, "UND": UND, "EER": EER,
}
SIGNAL_NAMES = {code: name for name, code in SIGNALS.items()}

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


def encode_reply(header0: int, header1: int, data: bytes) -> bytes:
    """A data reply: two header bytes, the data, CRC-8 over both, END."""
    return encode(bytes((header0 & 0xFF, header1 & 0xFF)) + bytes(data))


def decode(frame: bytes) -> bytes:
    """Undo SLIP escaping up to the first END.

    An ESC is remembered until ESC_END or ESC_ESC follows; other bytes pass
    unchanged, and a trailing ESC is dropped.
    """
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
