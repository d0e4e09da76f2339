"""``pytavik monitor`` on the emulator's tap while a host works the bus:
every kind of frame as the host caused it, pairing and response times, the
summary against what the host did, the capture replayed, the tap's settings
put back, and the tap itself."""
import json
import os
import select
import signal
import termios

import pytest

import pytavik
from watcher import Watcher

from pytavik_tools import emulator, monitor, wire

BUS = {
    "devices": [
        {"address": 1, "name": "sensor", "commands": {
            "status": {"id": 16, "kind": "ask_byte", "value": 42},
            "serial": {"id": 18, "kind": "ask_word", "value": 4660},
            "offset": {"id": 20, "kind": "ask_long", "value": -123456},
            "name": {"id": 22, "kind": "ask_data", "value": "EMU-SENSOR-1"}}},
        {"address": 2, "name": "actuator", "commands": {
            "reset": {"id": 32, "kind": "send_simple"},
            "mode": {"id": 33, "kind": "send_byte", "reply": "ACY"},
            "setpoint": {"id": 34, "kind": "send_word"},
            "locked": {"id": 36, "kind": "send_simple", "reply": "ACW"}},
         "data": {"store": "block"}},
        {"address": 3, "name": "streamer",
         "stream": {"tag": 5, "samples": 8, "rate": 50, "values": [1, 2, 3]},
         "commands": {"burst": {"id": 66, "kind": "send_byte", "stream": "burst"}}},
        {"address": 4, "name": "flaky", "commands": {
            "damaged": {"id": 16, "kind": "ask_byte", "value": 1, "fault": {"bad_crc": True}}}},
    ]
}
# The host waits this long for a reply; the monitor takes this long of
# silence after a request as no reply.  A busy machine must not change
# either outcome, and the host's next request after a DSC comes well after
# the monitor has seen the silence.
HOST_TIMEOUT = 1.0
WINDOW_MS = 400


def _bus(directory):
    """The emulated bus with a tap, and a host on it: (link, tap path)."""
    tap = str(directory / "ttyTAP")
    with emulator.running(BUS, tap=tap) as path:
        with pytavik.RS485(path, 921, timeout=HOST_TIMEOUT) as link:
            yield link, tap


@pytest.fixture(scope="module")
def watched(tmp_path_factory):
    """One bus and one monitor for the cases, in their order."""
    for link, tap in _bus(tmp_path_factory.mktemp("tap")):
        with Watcher(tap, "--json", "--window", str(WINDOW_MS)) as w:
            yield link, w


@pytest.fixture
def bus(tmp_path):
    """A bus of the test's own: two readers of one tap would share its bytes."""
    yield from _bus(tmp_path)


def _outcome(call):
    try:
        return call()
    except pytavik.ErrSignal as e:
        return str(e)


def ask(kind, address, command, *rest):
    return lambda link: _outcome(lambda: getattr(link, kind)(address, command, *rest))


def signal_of(abbreviation, meaning, address):
    return dict(kind="signal", abbreviation=abbreviation, meaning=meaning, address=address)


# (what, the host's call, what it returns, the events heard)
CASES = [
    ("byte query", ask("askByte", 1, 0x10), 42,
     [dict(kind="request", address=1, command=0x10, arguments="", hex="011065", raw="011065c0"),
      dict(kind="reply", address=1, command=0x10, data="2a")]),
    ("word query", ask("askWord", 1, 0x12), 4660,
     [dict(kind="request", address=1, command=0x12), dict(kind="reply", address=1, data="3412")]),
    ("24-bit query: a reply with an escaped END", ask("askLong", 1, 0x14), -123456,
     [dict(kind="request", address=1, command=0x14),
      dict(kind="reply", address=1, data="c01dfe", hex="0114c01dfe" + "%02x" % wire.crc8(b"\x01\x14\xc0\x1d\xfe"))]),
    ("data block query", ask("askData", 1, 0x16), b"EMU-SENSOR-1",
     [dict(kind="request", address=1, command=0x16), dict(kind="reply", address=1, data=b"EMU-SENSOR-1".hex())]),
    ("simple command: ACK", ask("sendSimpleCommand", 2, 0x20), pytavik.RS485.DONE,
     [dict(kind="request", address=2, command=0x20, arguments=""),
      signal_of("ACK", "Successful data transmission", 2)]),
    ("byte command: ACY", ask("sendByteCommand", 2, 0x21, 5), pytavik.RS485.DONE,
     [dict(kind="request", address=2, command=0x21, arguments="05"),
      signal_of("ACY", "Acknowledgement of existing command", 2)]),
    ("word command", ask("sendWordCommand", 2, 0x22, 0x1234), pytavik.RS485.DONE,
     [dict(kind="request", address=2, command=0x22, arguments="3412"), dict(kind="signal", code=0x87)]),
    ("busy: ACW", ask("sendSimpleCommand", 2, 0x24), pytavik.RS485.BUSY,
     [dict(kind="request", address=2, command=0x24), signal_of("ACW", "Command can't be executed now", 2)]),
    ("data block command", lambda link: link.sendData(2, b"abcd"), pytavik.RS485.DONE,
     [dict(kind="request", address=2, command=4, arguments="61626364"), dict(kind="signal", abbreviation="ACK")]),
    ("no such command: ACN", ask("askByte", 2, 0x99), "ACN",
     [dict(kind="request", address=2, command=0x99), signal_of("ACN", "This command does not exist", 2)]),
    ("no device: DSC", ask("askByte", 9, 0x10), "DSC",
     [dict(kind="request", address=9, command=0x10), dict(kind="dsc", address=9, command=0x10)]),
    ("damaged reply", ask("askByte", 4, 0x10), "EER",
     [dict(kind="request", address=4, command=0x10),
      dict(kind="damaged", reason="bad CRC", address=4, command=0x10)]),
    ("stream burst", ask("sendByteCommand", 3, 0x42, 3), pytavik.RS485.DONE,
     [dict(kind="request", address=3, command=0x42, arguments="03"), dict(kind="signal", abbreviation="ACK"),
      dict(kind="stream", tag=5, samples=[1, 2, 3, 1, 2, 3, 1, 2]),
      dict(kind="stream", tag=5, samples=[3, 1, 2, 3, 1, 2, 3, 1]),
      dict(kind="stream", tag=5, samples=[2, 3, 1, 2, 3, 1, 2, 3])]),
]


@pytest.mark.parametrize("call, result, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_kind_of_frame(watched, call, result, expected):
    link, w = watched
    assert call(link) == result
    events = w.events(len(expected))
    for event, fields in zip(events, expected):
        assert {k: event.get(k) for k in fields} == fields, event
    request = events[0]
    assert request["hex"] == request["raw"][:-2]
    answer = events[1]
    if answer["kind"] in ("reply", "signal"):
        # Plausible: after the request, within the monitor's window (the
        # emulator answers at once; a busy machine may read it late).
        # The tap copies request and answer at once: read together, the
        # answer's time is not measured (None), never a false 0 us.
        assert answer["time"] >= request["time"]
        if answer["time"] == request["time"]:
            assert answer.get("response") is None
        else:
            assert 0 < answer["response"] <= 60
            assert answer["response"] == round(answer["time"] - request["time"], 6)
    if answer["kind"] == "damaged":
        raw = bytes.fromhex(answer["raw"])
        assert raw.endswith(b"\xc0") and wire.crc8(bytes.fromhex(answer["hex"])) != 0
    streams = [e for e in events if e["kind"] == "stream"]
    assert [e["number"] - streams[0]["number"] for e in streams] == list(range(len(streams)))


def test_summary_and_capture_against_what_the_host_did(bus, tmp_path):
    link, tap = bus
    capture = str(tmp_path / "capture.jsonl")
    keep = os.open(tap, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        cooked = termios.tcgetattr(keep)
        cooked[2] = cooked[2] & ~termios.CSIZE | termios.CS7 | termios.PARENB
        cooked[3] |= termios.ICANON | termios.ECHO
        cooked[4] = cooked[5] = termios.B9600
        termios.tcsetattr(keep, termios.TCSANOW, cooked)
        before = termios.tcgetattr(keep)
        with Watcher(tap, "--json", "--window", str(WINDOW_MS), "--out", capture) as w:
            host = {}
            def count(address, what):
                host.setdefault(address, {}).setdefault(what, 0)
                host[address][what] += 1
            for _ in range(5):
                assert link.askByte(1, 0x10) == 42
                count(1, "replies")
            for _ in range(3):
                assert link.sendSimpleCommand(2, 0x20) == pytavik.RS485.DONE
                count(2, "ACK")
            assert link.sendSimpleCommand(2, 0x24) == pytavik.RS485.BUSY
            count(2, "ACW")
            for address in (9, 10):
                with pytest.raises(pytavik.ErrSignal, match="DSC"):
                    link.askByte(address, 0x10)
                count(address, "dsc")
            with pytest.raises(pytavik.ErrSignal, match="EER"):
                link.askByte(4, 0x10)
            count(4, "damaged")
            # Every exchange is heard before the end: 12 requests, 10 answers, 2 DSC.
            live = w.events(24)
            status, rest = w.stop(signal.SIGINT)
        assert status == 130
        summary = json.loads(rest[-1])
        assert summary["kind"] == "summary" and rest[:-1] == []
        assert termios.tcgetattr(keep) == before
    finally:
        os.close(keep)
    heard = {}
    for d in summary["devices"]:
        counts = {"replies": d["replies"], "dsc": d["dsc"], "damaged": d["damaged"]}
        counts.update(d["signals"])
        heard[d["address"]] = {k: v for k, v in counts.items() if v}
        assert d["requests"] == sum(host[d["address"]].values())
        r = d["response"]
        if r is not None:
            # Only answers read apart from their requests have a measured time.
            assert 1 <= r["count"] <= d["replies"] + sum(d["signals"].values())
            assert 0 <= r["median"] <= r["p99"] <= r["max"]
    assert heard == host
    assert summary["frames"] == 22 and summary["streams"] == []
    # The capture holds the same events and the summary; replayed, the same events come back.
    with open(capture) as f:
        recorded = [json.loads(line) for line in f]
    assert recorded[:-1] == live and recorded[-1] == summary
    assert [e.as_dict() for e in monitor.replay(capture, signals=pytavik.signals)] == live


def test_tap_carries_both_directions_in_order(bus):
    """The tap on its own: the bytes of a request and of its reply, in the
    order they went, and nothing the tap's reader writes reaches the bus."""
    link, tap = bus
    fd = os.open(tap, os.O_RDWR | os.O_NOCTTY)
    try:
        termios.tcflush(fd, termios.TCIFLUSH)
        os.write(fd, b"\x01\x10\x65\xc0")     # into the tap: heard by nobody
        assert link.askWord(1, 0x12) == 4660
        want = b"\x01\x12" + bytes([wire.crc8(b"\x01\x12")]) + b"\xc0"
        want += bytes.fromhex("01123412") + bytes([wire.crc8(bytes.fromhex("01123412"))]) + b"\xc0"
        got = b""
        while len(got) < len(want) and select.select([fd], [], [], 10.0)[0]:
            got += os.read(fd, 100)
        assert got == want
    finally:
        os.close(fd)
