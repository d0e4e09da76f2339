"""RS485 against the device emulator: every method, end to end, over each kind
of line: the emulator's terminal, and its bus on TCP, raw (socket://) and as
Telnet with the COM-PORT-OPTION (rfc2217://, with a Telnet command in the
middle of every reply)."""
import array
import os

import pytest

import pytavik
from conftest import GENEROUS, slip
from pytavik_tools.emulator import running

BUS = {"devices": [
    {"address": 1, "name": "meter", "commands": {
        "status": {"id": 0x10, "kind": "ask_byte", "value": 255},
        "serial": {"id": 0x11, "kind": "ask_word", "value": 65535},
        "offset": {"id": 0x12, "kind": "ask_long", "value": -8388608},
        "name":   {"id": 0x13, "kind": "ask_data", "value": "meter-01"},
        "full":   {"id": 0x14, "kind": "ask_data", "value": "x" * 31},
        "over":   {"id": 0x15, "kind": "ask_data", "value": {"register": "big"}},
        "count":  {"id": 0x16, "kind": "ask_byte", "value": {"count": {"start": 254, "step": 1}}},
        "sample": {"id": 0x17, "kind": "ask_data", "value": [1, 2], "not_ready": {"reads": 1}},
        "warm":   {"id": 0x18, "kind": "ask_byte", "value": 1, "not_ready": {"reads": 1}},
    },
     # A block longer than a reply may carry gets there through sendData only.
     "data": {"store": "big"}},
    {"address": 2, "name": "valve", "reply": "ACY", "registers": {"pos": 0, "label": ""},
     "commands": {
        "reset":  {"id": 0x20, "kind": "send_simple", "reply": "ACK"},
        "mode":   {"id": 0x21, "kind": "send_byte", "store": "mode"},
        "pos":    {"id": 0x22, "kind": "send_word", "store": "pos"},
        "locked": {"id": 0x24, "kind": "send_simple", "reply": "ACW"},
        "mode?":  {"id": 0x30, "kind": "ask_byte", "value": {"register": "mode"}},
        "pos?":   {"id": 0x31, "kind": "ask_word", "value": {"register": "pos"}},
        "label?": {"id": 0x32, "kind": "ask_data", "value": {"register": "label"}},
     },
     "data": {"store": "label", "reply": "ACK"}},
    {"address": 4, "name": "flaky", "commands": {
        "leading":  {"id": 1, "kind": "ask_byte", "value": 1, "fault": {"leading_end": 3}},
        "split":    {"id": 2, "kind": "ask_word", "value": 513, "fault": {"split": {"pieces": 2, "gap_ms": 2}}},
        "trailing": {"id": 3, "kind": "ask_byte", "value": 3, "fault": {"trailing": "55 66"}},
        "crc":      {"id": 4, "kind": "ask_byte", "value": 4, "fault": {"bad_crc": True}},
        "overlong": {"id": 5, "kind": "ask_byte", "value": 5, "fault": {"overlong": 140}},
        "echo":     {"id": 6, "kind": "send_simple", "fault": {"echo": True}},
        "mute":     {"id": 7, "kind": "ask_byte", "value": 7, "fault": {"silent": True}},
    }},
    {"address": 5, "name": "scope",
     "stream": {"tag": 9, "samples": 3, "values": [10, 20, 30], "drop_every": 3, "damage_every": 5},
     "commands": {"burst": {"id": 0x42, "kind": "send_byte", "stream": "burst"}}},
]}


# How running() serves the bus on each kind of line.
LINES = {
    "terminal": {},
    "socket": {"tcp": "127.0.0.1:0"},
    "rfc2217": {"tcp": "127.0.0.1:0", "rfc2217": True, "telnet_noise": True},
}


@pytest.fixture(scope="module", params=list(LINES))
def bus(request, tmp_path_factory):
    record = tmp_path_factory.mktemp("bus") / "requests.txt"
    with running(BUS, record=str(record), **LINES[request.param]) as path:
        yield path, record


@pytest.fixture(scope="module")
def link(bus):
    return pytavik.RS485(bus[0], 460, timeout=GENEROUS)


@pytest.mark.parametrize("call, expected", [
    (lambda x: x.askByte(1, 0x10), 255),
    (lambda x: x.askWord(1, 0x11), 65535),
    (lambda x: x.askLong(1, 0x12), -8388608),
    (lambda x: x.askData(1, 0x13), b"meter-01"),
    (lambda x: x.askData(1, 0x14), b"x" * 31),
    (lambda x: x.askRaw(b"\x01\x13"), b"meter-01"),
    (lambda x: x.askRaw(bytearray(b"\x01\x11")), b"\xff\xff"),
    (lambda x: [x.askByte(1, 0x16) for _ in range(3)], [254, 255, 0]),
    (lambda x: [x.askData(1, 0x17), x.askData(1, 0x17)], [b"", b"\x01\x02"]),
    (lambda x: x.sendSimpleCommand(2, 0x20), pytavik.RS485.DONE),
    (lambda x: (x.sendByteCommand(2, 0x21, -2), x.askByte(2, 0x30)), (0, 0xFE)),
    (lambda x: (x.sendWordCommand(2, 0x22, 70000), x.askWord(2, 0x31)), (0, 70000 & 0xFFFF)),
    (lambda x: (x.sendData(2, b"\xc0\xdbok"), x.askData(2, 0x32)), (0, b"\xc0\xdbok")),
    (lambda x: (x.sendData(2, b""), x.askData(2, 0x32)), (0, b"")),
    (lambda x: x.sendSimpleCommand(2, 0x24), pytavik.RS485.BUSY),
    (lambda x: x.askByte(4, 1), 1),
    (lambda x: x.askWord(4, 2), 513),
    (lambda x: x.askByte(4, 3), 3),
], ids=["byte", "word", "long", "data", "data 31", "raw", "raw bytearray", "counting",
        "not ready then data", "simple", "byte read back", "word read back",
        "data read back", "empty data", "busy", "leading END", "split reply", "trailing bytes"])
def test_calls(link, call, expected):
    assert call(link) == expected


@pytest.mark.parametrize("call, error, message", [
    (lambda x: (x.sendData(1, b"x" * 32), x.askData(1, 0x15)), pytavik.ErrSignal, "EER"),
    (lambda x: x.askByte(1, 0x18), pytavik.ErrSignal, "NOD"),
    (lambda x: x.askByte(1, 0x7F), pytavik.ErrSignal, "ACN"),
    (lambda x: x.sendSimpleCommand(2, 0x7F), pytavik.ErrSignal, "ACN"),
    (lambda x: x.askWord(2, 0x20), pytavik.ErrSignal, "ACK"),  # a command's answer is no word
    (lambda x: x.askByte(9, 0x10), pytavik.ErrSignal, "DSC"),
    (lambda x: x.askByte(4, 4), pytavik.ErrSignal, "EER"),
    (lambda x: x.askByte(4, 5), pytavik.ErrSignal, "EER"),
    (lambda x: x.sendSimpleCommand(4, 6), pytavik.ErrSignal, "EER"),  # its own echo is no answer
    (lambda x: x.askByte(4, 7), pytavik.ErrSignal, "DSC"),
    (lambda x: x.sendData(2, bytes(127)), ValueError, "Data block of 127 bytes exceeds the 126-byte limit"),
], ids=["block too long", "not ready", "unknown query", "unknown command", "wrong kind",
        "silent address", "bad CRC", "overlong", "echo", "silent command", "oversize data"])
def test_failures_leave_the_link_usable(link, call, error, message):
    with pytest.raises(error) as raised:
        call(link)
    assert type(raised.value) is error and str(raised.value) == message
    assert link.askByte(1, 0x10) == 255


def test_requests_on_the_wire(bus, link):
    _, record = bus
    assert link.sendWordCommand(258, 0x122, 0x1234) == 0
    assert record.read_text().splitlines()[-1] == slip(b"\x02\x22\x34\x12").hex(" ")


def read_frames(link, count):
    """The next count stream events: a frame number, or "EER" for a damaged frame."""
    events = []
    while len(events) < count:
        try:
            frame = link.readData(timeout=5)
        except pytavik.ErrSignal as e:
            events.append(str(e))
            continue
        assert frame is not None, "the stream stopped early"
        tag, number, samples = frame
        assert tag == 9 and samples == array.array("H", [10, 20, 30])
        events.append(number)
    return events


def test_stream_counts_dropped_frames_and_survives_damage_and_exchanges(link):
    link.resetData()
    # Frames 3 and 6 are dropped (their numbers still used up), frame 5 is
    # damaged; the next frames are delivered all the same.
    assert link.sendByteCommand(5, 0x42, 8) == pytavik.RS485.DONE
    assert read_frames(link, 6) == [1, 2, 4, "EER", 7, 8]
    assert link.readData() is None
    # A request and its reply between stream reads.
    assert link.askByte(1, 0x10) == 255
    assert link.sendByteCommand(5, 0x42, 3) == pytavik.RS485.DONE
    assert read_frames(link, 2) == ["EER", 11]  # 9 dropped, 10 damaged
    assert link.readData() is None


@pytest.mark.parametrize("line", list(LINES))
def test_hang_up_is_a_fatal_error(line):
    config = {"devices": [{"address": 1, "commands": {
        "unplug": {"id": 1, "kind": "send_simple", "fault": {"hangup": True}}}}]}
    with running(config, **LINES[line]) as path:
        link = pytavik.RS485(path, 115, timeout=GENEROUS)   # the hang-up comes within it
        with pytest.raises(pytavik.ErrFatal) as raised:
            link.sendSimpleCommand(1, 1)
        # Linux reports a hung-up terminal as end of file, or as an I/O error
        # while the hang-up is still under way; a server that goes away closes
        # the connection (or resets it, when our request was still unread).
        if line == "terminal":
            assert str(raised.value) in ("Unexpected end of file", os.strerror(5))
        else:
            assert isinstance(raised.value, pytavik.ErrDisconnected)
            assert str(raised.value) in ("The server closed the connection", "The server reset the connection")
        assert raised.value.filename == path
        # Every later call fails the same way, and the object stays closeable.
        with pytest.raises(pytavik.ErrFatal):
            link.askByte(1, 1)
        link.close()
        del link
