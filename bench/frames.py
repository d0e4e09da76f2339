"""SLIP frames with a CRC-8 in plain Python, as the baseline's user would write
them: a CRC table and bytes.replace escaping.  The benchmark also frames the
floor's requests with it."""


def _crc_table():
    table = []
    for byte in range(256):
        c = byte
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xFF if c & 0x80 else (c << 1) & 0xFF
        table.append(c)
    return bytes(table)


CRC_TABLE = _crc_table()


def crc8(data):
    c = 0
    table = CRC_TABLE
    for b in data:
        c = table[c ^ b]
    return c


def encode(payload):
    body = payload + bytes((crc8(payload),))
    return body.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def decode(frame):
    return frame.replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")
