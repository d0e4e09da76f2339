"""Faults the emulator can put on the line, per device and per command."""

import os
import select
import time

import pytest

from test_emulator_helpers import ACK, Client, crc8, frame, split_frames, unslip, value

from pytavik_tools import emulator

FAULTS = {
    "silent": {"silent": True},
    "bad_crc": {"bad_crc": True},
    "split": {"split": {"pieces": 2, "gap_ms": 40}},
    "leading_end": {"leading_end": 3},
    "trailing": {"trailing": "55 66"},
    "overlong": {"overlong": 140},
    "echo": {"echo": True},
    "combined": {"echo": True, "leading_end": 1, "trailing": [0x99]},
}
ADDR = {name: 0x20 + i for i, name in enumerate(FAULTS)}
PER_COMMAND = 0x40


def _device(address, fault=None, commands=None):
    d = {"address": address, "commands": commands or {
        "get": {"id": 1, "kind": "ask_byte", "value": 0x42},
        "go": {"id": 2, "kind": "send_simple"},
    }}
    if fault:
        d["fault"] = fault
    return d


BUS = {"devices": [_device(ADDR[n], f) for n, f in FAULTS.items()] + [
    _device(PER_COMMAND, commands={
        "fine": {"id": 1, "kind": "ask_byte", "value": 1},
        "mute": {"id": 2, "kind": "send_simple", "fault": {"silent": True}},
        "flaky": {"id": 3, "kind": "ask_byte", "value": 3, "fault": {"bad_crc": True, "every": 2}},
    }),
    _device(0x41, fault={"silent": True}, commands={
        "loud": {"id": 1, "kind": "ask_byte", "value": 1, "fault": {"silent": False, "echo": True}},
        "quiet": {"id": 2, "kind": "ask_byte", "value": 2},
    }),
]}


@pytest.fixture(scope="module")
def bus():
    with emulator.running(BUS) as path:
        with Client(path) as client:
            yield client


def _normal(address, cid):
    return frame(bytes((address, cid, 0x42))) if cid == 1 else bytes((ACK, 0xC0))


@pytest.mark.parametrize("cid", [1, 2], ids=["query", "command"])
@pytest.mark.parametrize("name", list(FAULTS))
def test_device_fault(bus, name, cid):
    address = ADDR[name]
    request = bytes((address, cid))
    bus.flush()
    sent = time.monotonic()
    bus.write(frame(request))
    # An answer ends the first wait at once: it can be generous (a loaded
    # machine held PyPy's emulator up for more than 2 s).
    chunks = bus.read_chunks(first_timeout=0.5 if name == "silent" else 10.0, quiet=0.2)
    raw = b"".join(d for _, d in chunks)
    normal = _normal(address, cid)
    if name == "silent":
        assert raw == b""
    elif name == "bad_crc":
        assert raw.endswith(b"\xc0") and raw.count(b"\xc0") == 1
        decoded = unslip(raw)
        assert len(decoded) >= 2 and crc8(decoded) != 0
        assert decoded[:-1] == unslip(normal)[:-1] if cid == 1 else decoded[0] == ACK
    elif name == "split":
        assert raw == normal
        # The second piece comes 40 ms after the first, which came after the
        # request.  Arrival times are this reader's: a busy machine may hold
        # it up until both pieces are there, and then one read takes both.
        assert chunks[-1][0] - sent >= 0.04
        held_up = chunks[0][0] - sent >= 0.04
        assert (len(chunks) >= 2 and b"\xc0" not in chunks[0][1]) or held_up
    elif name == "leading_end":
        assert raw == b"\xc0\xc0\xc0" + normal
    elif name == "trailing":
        assert raw == normal + b"\x55\x66"
    elif name == "overlong":
        assert len(raw) == 140 and b"\xc0" not in raw
    elif name == "echo":
        assert raw == frame(request) + normal
    elif name == "combined":
        assert raw == frame(request) + b"\xc0" + normal + b"\x99"


def test_command_faults_override_the_device(bus):
    assert value(bus.request(bytes((PER_COMMAND, 1)))) == b"\x01"
    assert bus.ask(bytes((PER_COMMAND, 2)), first_timeout=0.3) == b""
    # every second answer of "flaky" has a wrong CRC
    answers = [value(bus.request(bytes((PER_COMMAND, 3)))) for _ in range(4)]
    assert answers == [b"\x03", "bad", b"\x03", "bad"]
    # a silent device with one command that speaks (and echoes)
    raw = bus.ask(bytes((0x41, 1)))
    assert split_frames(raw)[0] == [frame(b"\x41\x01"), frame(b"\x41\x01\x01")]
    assert bus.ask(bytes((0x41, 2)), first_timeout=0.3) == b""


def test_hangup_closes_the_terminal_and_exits_zero(tmp_path):
    bus = {"devices": [_device(5, commands={
        "fine": {"id": 1, "kind": "ask_byte", "value": 1},
        "unplug": {"id": 2, "kind": "send_simple", "fault": {"hangup": True}},
    })]}
    record = tmp_path / "rec.txt"
    emu = emulator.Emulator(bus, record=str(record))
    path = emu.start()
    try:
        client = Client(path)
        assert value(client.request(b"\x05\x01")) == b"\x01"
        client.flush()
        client.write(frame(b"\x05\x02"))
        # the host sees the line hang up: end of file (or an I/O error)
        r, _, _ = select.select([client.fd], [], [], 5.0)
        assert r
        try:
            assert os.read(client.fd, 100) == b""
        except OSError:
            pass
        deadline = time.monotonic() + 5
        while emu.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert emu.poll() == 0
        client.close()
        assert record.read_text().splitlines()[-1] == frame(b"\x05\x02").hex(" ")
    finally:
        assert emu.stop() == 0    # exited 0 on its own: no error
