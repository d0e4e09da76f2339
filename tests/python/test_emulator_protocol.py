"""Device behaviour of the emulator: queries, commands, registers, busy and
not-ready answers, request checking, silent addresses and the request record."""

import time

import pytest

from test_emulator_helpers import (ACK, ACN, ACW, ACY, NAK, NOD, Client, crc8, frame,
                                   slip, value)

from pytavik_tools import emulator

V, A, N = 0x10, 0x11, 0x12   # values device, actuator, device without data sink

BUS = {
    "devices": [
        {"address": V, "commands": {
            "byte": {"id": 1, "kind": "ask_byte", "value": 255},
            "word": {"id": 2, "kind": "ask_word", "value": 0x1234},
            "long_min": {"id": 3, "kind": "ask_long", "value": -8388608},
            "long_max": {"id": 4, "kind": "ask_long", "value": 8388607},
            "data31": {"id": 5, "kind": "ask_data", "value": list(range(100, 131))},
            "empty": {"id": 6, "kind": "ask_data", "value": []},
            "cnt_byte": {"id": 8, "kind": "ask_byte", "value": {"count": {"start": 254}}},
            "cnt_word": {"id": 9, "kind": "ask_word", "value": {"count": {"start": 1, "step": -1}}},
            "cnt_long": {"id": 10, "kind": "ask_long", "value": {"count": {"start": 8388606}}},
            "cnt_data": {"id": 11, "kind": "ask_data", "value": {"count": {"start": 0x01FF}, "length": 2}},
            "ramp": {"id": 12, "kind": "ask_word", "value": {"ramp": {"period": 360, "min": 0, "max": 36000}}},
            "sine": {"id": 13, "kind": "ask_long", "value": {"sine": {"period": 3600, "amplitude": 5000, "offset": -300}}},
            "special": {"id": 0xC0, "kind": "ask_data", "value": [0xC0, 0xDB, 0xDC, 0xDD]},
            "text": {"id": 14, "kind": "ask_data", "value": "hi"},
        }},
        {"address": A, "reply": "ACY",
         "registers": {"b": 5, "w": 0xFFFF, "i": -2},
         "commands": {
             "simple": {"id": 0x20, "kind": "send_simple", "reply": "ACK"},
             "set_b": {"id": 0x21, "kind": "send_byte", "store": "b"},
             "set_w": {"id": 0x22, "kind": "send_word", "store": "w", "reply": "ACK"},
             "busy": {"id": 0x23, "kind": "send_simple", "busy_ms": 500},
             "never": {"id": 0x24, "kind": "send_simple", "reply": "ACW"},
             "trigger": {"id": 0x25, "kind": "send_simple"},
             "three": {"id": 3, "kind": "send_byte"},
             "get_b": {"id": 0x30, "kind": "ask_byte", "value": {"register": "b"}},
             "get_w": {"id": 0x31, "kind": "ask_word", "value": {"register": "w"}},
             "get_w_long": {"id": 0x32, "kind": "ask_long", "value": {"register": "w"}},
             "get_blk": {"id": 0x33, "kind": "ask_data", "value": {"register": "blk"}},
             "get_b_data": {"id": 0x34, "kind": "ask_data", "value": {"register": "b"}},
             "get_i_byte": {"id": 0x37, "kind": "ask_byte", "value": {"register": "i"}},
             "get_i_long": {"id": 0x38, "kind": "ask_long", "value": {"register": "i"}},
             "get_i_data": {"id": 0x39, "kind": "ask_data", "value": {"register": "i"}},
             "nod_reads": {"id": 0x35, "kind": "ask_data", "value": [1, 2], "not_ready": {"reads": 2}},
             "nod_after": {"id": 0x36, "kind": "ask_byte", "value": 9,
                           "not_ready": {"ms": 400, "after": "trigger"}},
         },
         "data": {"store": "blk", "reply": "ACK"}},
        {"address": N, "commands": {"ping": {"id": 1, "kind": "send_simple"}}},
    ]
}


@pytest.fixture(scope="module")
def bus(tmp_path_factory):
    record = tmp_path_factory.mktemp("rec") / "requests.txt"
    with emulator.running(BUS, record=str(record)) as path:
        with Client(path) as client:
            client.record = record
            yield client


@pytest.mark.parametrize("payload, expected", [
    ((V, 1), b"\xff"),
    ((V, 2), b"\x34\x12"),
    ((V, 3), b"\x00\x00\x80"),
    ((V, 4), b"\xff\xff\x7f"),
    ((V, 5), bytes(range(100, 131))),
    ((V, 6), b""),
    ((V, 0xC0), b"\xc0\xdb\xdc\xdd"),
    ((V, 14), b"hi"),
], ids=["byte", "word", "long-min", "long-max", "data31", "data-empty", "escaped", "text"])
def test_fixed_values(bus, payload, expected):
    reply = bus.request(bytes(payload))
    assert reply.crc_ok, reply
    assert reply.header == bytes(payload)
    assert reply.data == expected


def test_reply_is_escaped_on_the_line(bus):
    raw = bus.ask(bytes((V, 0xC0)))
    body = bytes((V, 0xC0, 0xC0, 0xDB, 0xDC, 0xDD))
    assert raw == slip(body + bytes([crc8(body)])) + b"\xc0"


@pytest.mark.parametrize("cid, reads", [
    (8, [b"\xfe", b"\xff", b"\x00"]),                           # wraps at 256
    (9, [b"\x01\x00", b"\x00\x00", b"\xff\xff"]),               # negative step wraps
    (10, [b"\xfe\xff\x7f", b"\xff\xff\x7f", b"\x00\x00\x80"]),  # signed 24-bit wrap
    (11, [b"\xff\x01", b"\x00\x02", b"\x01\x02"]),              # 2-byte data counter
])
def test_counting_values(bus, cid, reads):
    assert [value(bus.request(bytes((V, cid)))) for _ in reads] == reads


def test_time_varying_values(bus):
    # the ramp rises by 100 per second; the sine (period one hour) stays
    # close to its offset during the test run
    r1 = int.from_bytes(value(bus.request(bytes((V, 12)))), "little")
    time.sleep(0.2)
    r2 = int.from_bytes(value(bus.request(bytes((V, 12)))), "little")
    assert r1 + 10 <= r2 <= r1 + 100
    s = int.from_bytes(value(bus.request(bytes((V, 13)))), "little", signed=True)
    assert -300 <= s < 300


@pytest.mark.parametrize("payload, signal", [
    ((A, 0x20), ACK),           # simple, answered ACK by its own setting
    ((A, 0x21, 7), ACY),        # byte, device default ACY
    ((A, 0x22, 0x34, 0x12), ACK),
    ((A, 0x24), ACW),           # always busy
    ((A, 0x99), ACN),           # unknown id
    ((N, 0x02, 1, 2), ACN),     # no data sink: a block is an unknown command
    ((A, 0x20, 0), NAK),        # simple command with an argument
    ((A, 0x21), NAK),           # byte command without its byte
    ((A, 0x22, 1), NAK),        # word command with one byte
    ((A, 0x30, 0), NAK),        # query with an argument
    ((A, 3, 9, 9, 9), NAK),     # declared id 3 wins over a 3-byte data block
], ids=["simple", "byte", "word", "acw", "unknown", "no-sink", "simple+arg", "byte-short",
        "word-short", "query+arg", "declared-wins"])
def test_command_answers(bus, payload, signal):
    assert value(bus.request(bytes(payload))) == signal


@pytest.mark.parametrize("raw", [
    "11 20 00 c0",                  # wrong CRC
    frame(b"\x11").hex(" "),        # address and CRC only
    "11 c0",                        # address only
], ids=["bad-crc", "address-and-crc", "address-only"])
def test_broken_frames_get_nak(bus, raw):
    bus.flush()
    bus.write(bytes.fromhex(raw))
    assert bus.read_raw() == b"\x96\xc0"


@pytest.mark.parametrize("cid, expected", [(0x37, b"\xfe"), (0x38, b"\xfe\xff\xff"), (0x39, b"\xfe\xff\xff")])
def test_register_initial_value(bus, cid, expected):
    # an integer initial value stands for 3 bytes, little-endian
    assert value(bus.request(bytes((A, cid)))) == expected


def test_registers_read_back(bus):
    assert value(bus.request(bytes((A, 0x21, 0xC0)))) == ACY
    assert value(bus.request(bytes((A, 0x30)))) == b"\xc0"
    assert value(bus.request(bytes((A, 0x34)))) == b"\xc0"          # the byte as a block
    assert value(bus.request(bytes((A, 0x22, 0xFE, 0xFF)))) == ACK
    assert value(bus.request(bytes((A, 0x31)))) == b"\xfe\xff"
    assert value(bus.request(bytes((A, 0x32)))) == b"\xfe\xff\x00"  # a word read as long


@pytest.mark.parametrize("block", [b"", b"\x01", b"\xc0\xdb" * 3, bytes(range(31)), bytes(range(60))],
                         ids=["empty", "one", "escaped", "31", "60"])
def test_data_blocks_are_stored(bus, block):
    # sendData puts the block length in byte 1
    assert value(bus.request(bytes((A, len(block))) + block)) == ACK
    assert value(bus.request(bytes((A, 0x33)))) == block


ATTEMPTS = 5


def test_busy_answers_acw_to_commands_only(bus):
    # The requests must reach the device within its 500 ms of being busy,
    # counted from before the command that makes it busy: on a busy machine
    # they may not, and the attempt is made again once the device is idle.
    for _ in range(ATTEMPTS):
        assert value(bus.request(bytes((A, 0x21, 1)))) == ACY
        t0 = time.monotonic()
        assert value(bus.request(bytes((A, 0x23)))) == ACY          # becomes busy for 500 ms
        answers = [value(bus.request(bytes((A, 0x20)))),
                   value(bus.request(bytes((A, 0x21, 2)))),           # not executed ...
                   value(bus.request(bytes((A, 2, 8, 9)))),           # ... nor a data block
                   value(bus.request(bytes((A, 0x30))))]              # queries still answer
        in_time = time.monotonic() - t0 < 0.5
        time.sleep(0.6)
        if in_time:
            break
    else:
        pytest.skip("this machine never let 5 exchanges happen within 500 ms")
    assert answers == [ACW, ACW, ACW, b"\x01"]
    assert value(bus.request(bytes((A, 0x21, 2)))) == ACY
    assert value(bus.request(bytes((A, 0x30)))) == b"\x02"


def test_not_ready_for_first_reads(bus):
    assert [value(bus.request(bytes((A, 0x35)))) for _ in range(4)] == [NOD, NOD, b"\x01\x02", b"\x01\x02"]


def test_not_ready_until_after_trigger(bus):
    assert value(bus.request(bytes((A, 0x36)))) == NOD               # never triggered
    # Not ready for 400 ms from the trigger, counted from before it (see above).
    for _ in range(ATTEMPTS):
        t0 = time.monotonic()
        assert value(bus.request(bytes((A, 0x25)))) == ACY
        answer = value(bus.request(bytes((A, 0x36))))
        if time.monotonic() - t0 < 0.4:
            break
    else:
        pytest.skip("this machine never let 2 exchanges happen within 400 ms")
    assert answer == NOD
    time.sleep(0.45)
    assert value(bus.request(bytes((A, 0x36)))) == b"\x09"


@pytest.mark.parametrize("payload", [(0x13, 0x01), (0xFF, 0x10), (0x00, 0x00)])
def test_absent_addresses_are_silent(bus, payload):
    assert bus.ask(bytes(payload), first_timeout=0.3) == b""


def test_bad_frame_to_absent_address_is_silent(bus):
    bus.flush()
    bus.write(bytes.fromhex("13 01 00 c0"))
    assert bus.read_raw(first_timeout=0.3) == b""


def test_record_has_each_request_before_its_reply(bus):
    frames = [frame(bytes((V, 1))), frame(bytes((0x13, 1))), bytes.fromhex("11 20 00 c0"),
              frame(bytes((A, 5)) + b"\xc0\xdb\xc0\xdb\xc0")]
    for raw in frames:
        bus.flush()
        bus.write(raw)
        got = bus.read_raw(first_timeout=0.3, quiet=0.0)
        last = bus.record.read_text().splitlines()[-1]
        assert last == raw.hex(" "), got
