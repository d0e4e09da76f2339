"""Never another point's value: with a points file that says nothing of
match_reply, the poller matches replies to requests for devices that echo
the request in their reply header, and takes late answers off the line
before it asks a device that does not.

The devices here stall or answer late on purpose; the tests check values,
never how many reads a loaded machine managed."""

import json
import os
import random
import signal
import threading
import time

import pytest

from frames import data_reply, slip
from parts import ScriptedPeer
from pytavik_tools import emulator
from pytavik_tools.poll import loads, worker as worker_module
from pytavik_tools.poll.worker import BusWorker
from polling import jsonl, lines_of, points_file, start, stop

# Two word points of one device, each with a value of its own.
TWO_WORDS = {"devices": [{"address": 1, "name": "boiler", "commands": {
    "temperature": {"id": 0x13, "kind": "ask_word", "value": 254},
    "serial": {"id": 0x12, "kind": "ask_word", "value": 4660},
}}]}

POINTS = """\
[[device]]
name = "boiler"
address = 1
point = [
  { name = "temperature", command = 0x13, kind = "word", every = 0.05, scale = 0.1, unit = "°C" },
  { name = "serial", command = 0x12, kind = "word", every = 0.05 },
]
"""
VALUES = {"temperature": 25.4, "serial": 4660}
ASK_TEMPERATURE, ASK_SERIAL = slip(b"\x01\x13"), slip(b"\x01\x12")


def test_a_device_that_stalls_never_gives_another_points_value(tmp_path):
    """The emulator stopped and continued 40 times, each time for longer than
    the reply window: its answers come late, into the next read's wait."""
    with emulator.Emulator(TWO_WORDS) as emu:
        bus = emu.start()
        # A window of 30 ms, so that a stall of 60 ms or more is late.
        path = points_file(tmp_path / "points.toml", POINTS, bus, timeout=0.03)
        assert "match_reply" not in open(path).read()
        out = tmp_path / "r.jsonl"
        proc = start(path, "--jsonl", out, "--json")
        try:
            lines_of(out, 10)
            rng = random.Random(42)
            for _ in range(40):
                os.kill(emu.pid, signal.SIGSTOP)
                try:
                    time.sleep(rng.uniform(0.06, 0.12))
                finally:
                    os.kill(emu.pid, signal.SIGCONT)
                time.sleep(rng.uniform(0.25, 0.35))
        finally:
            code, summary, err = stop(proc)
    assert code == 130, err
    readings = jsonl(out)
    wrong = [r for r in readings if r["status"] == "ok" and r["value"] != VALUES[r["point"]]]
    assert wrong == []
    assert {r["value"] for r in readings if r["status"] != "ok"} == {None}
    assert sum(r["status"] == "ok" for r in readings) >= len(readings) / 2, err
    summary = json.loads(summary)
    # The late answers reached the next reads' waits and were set aside.
    assert summary["strays"]["main"] > 0, summary
    assert "pytavik poll: replies not taken: main " in err


@pytest.fixture
def device_without_echo(monkeypatch):
    """A scripted device whose replies carry 0xAA 0xBB in their header, and a
    worker for its two points, with the reads made one by one.  The wait for
    a quiet line is 2 s, so that a loaded machine cannot hold the late answer
    below up past it."""
    monkeypatch.setattr(worker_module, "QUIET", 2.0)
    peer = ScriptedPeer()
    points = loads('[[bus]]\nport = "%s"\ntimeout = 0.3\n%s' % (peer.path, POINTS))
    readings, events = [], []
    bus = points.buses[0]
    w = BusWorker(bus, [(d, p) for _, d, p in points.points()], readings.append, threading.Event(),
                  on_event=lambda b, text: events.append(text))
    yield peer, w, readings, events
    w.close()
    peer.close()


def reply(value):
    return data_reply(value.to_bytes(2, "little"), header=b"\xaa\xbb")


def test_a_device_without_echo_is_found_out_and_read_without_matching(device_without_echo):
    peer, w, readings, events = device_without_echo
    temperature, serial = w.entries
    # Matched, its answer is refused twice; then it is read as it answers.
    peer.answer(reply(254), reply(254), reply(254))
    w.read(temperature)
    assert [(r.point, r.value, r.status) for r in readings] == [("temperature", 25.4, "ok")]
    assert [peer.request() for _ in range(3)] == [ASK_TEMPERATURE] * 3
    assert events == ["device boiler: its replies do not carry the request's address and command; "
                      "it is read without matching, after a quiet line"]
    assert w.stats.strays == 2

    # An answer later than the window: the read fails, and the late answer is
    # taken off the line before the next request, not taken for its answer.
    peer.answer(reply(4660), delay_ms=800)
    w.read(serial)
    peer.answer(reply(254))
    w.read(temperature)
    assert [(r.point, r.value, r.status) for r in readings[1:]] == [("serial", None, "DSC"),
                                                                    ("temperature", 25.4, "ok")]
    assert w.stats.repeats == 1
    # Once found out, a device is not asked twice for one read.
    peer.answer(reply(4660))
    w.read(serial)
    assert readings[-1][3:] == ("serial", 4660, "", "ok")
    assert [peer.request() for _ in range(3)] == [ASK_SERIAL, ASK_TEMPERATURE,
                                                  ASK_SERIAL]


def test_a_silent_device_is_not_taken_for_one_without_echo(device_without_echo):
    peer, w, readings, events = device_without_echo
    temperature, serial = w.entries
    peer.answer(None, None)
    w.read(temperature)
    w.read(serial)
    assert [r.status for r in readings] == ["DSC", "DSC"] and events == [] and w.stats.strays == 0
    # Matched all along: the device's first answer, with the request's header, is taken.
    peer.answer(data_reply((254).to_bytes(2, "little"), header=b"\x01\x13"))
    w.read(temperature)
    assert readings[-1].value == 25.4
