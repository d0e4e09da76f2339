"""Frames on the line as the tests build and read them: the CRC-8, SLIP
escaping, reply frames and the signal codes."""

END, ESC, ESC_END, ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD

ACK, NOD, ACN, ACY, ACW, NAK = 0x87, 0xA5, 0xB4, 0xC3, 0xD2, 0x96
DSC, EER = 0x84, 0x83


def crc8(data):
    """CRC-8 with polynomial 0x07, no reflection, initial and final value 0."""
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xFF if c & 0x80 else (c << 1) & 0xFF
    return c


def escape(data):
    return b"".join({END: b"\xdb\xdc", ESC: b"\xdb\xdd"}.get(b, bytes([b])) for b in data)


def slip(payload):
    """A frame as it goes on the line: the escaped payload, its CRC, END."""
    payload = bytes(payload)
    return escape(payload + bytes([crc8(payload)])) + bytes([END])


def unslip(data):
    """Decodes bytes up to the first END as a receiver does: an ESC marks the
    next ESC_END or ESC_ESC, and the mark stays until one of them comes (any
    other byte in between is taken as it is); an ESC at the end is dropped."""
    out = bytearray()
    marked = False
    for b in data:
        if b == END:
            break
        if b == ESC:
            marked = True
        elif marked and b == ESC_END:
            out.append(END)
            marked = False
        elif marked and b == ESC_ESC:
            out.append(ESC)
            marked = False
        else:
            out.append(b)
    return bytes(out)


def data_reply(data, header=b"\x00\x00"):
    """A device's data reply frame."""
    return slip(bytes(header) + bytes(data))


def signal_reply(code):
    """A device's one-byte signal reply."""
    return escape(bytes([code])) + bytes([END])
