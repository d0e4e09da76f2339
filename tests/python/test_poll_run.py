"""``pytavik poll`` against the emulator, as a process: values and failures
exactly as the devices answer, --once's table and JSON, the text outputs,
Ctrl-C and SIGTERM, the default database and the live table, reconnection."""

import csv
import fcntl
import json
import os
import select
import signal
import sqlite3
import struct
import termios
import time
from contextlib import closing

import pytest

from parts import Terminal
from pytavik_tools import emulator
from polling import BUS, GENEROUS_WINDOW, jsonl, lines_of, points_file, run, start, stop, wait_for

# The devices that answer are on the emulator's bus, "main", with a generous
# window: a loaded machine may hold the emulator up.  The one that never
# answers is alone on a terminal nobody answers on, "quiet", where a short
# window costs nothing and holds up no other device's reads.
QUIET_BUS = '[[bus]]\nname = "quiet"\nport = "%s"\ntimeout = 0.05\n\n'

EXACT = """\
[[device]]
name = "sensor"
bus = "main"
address = 1
point = [
  { name = "status", command = 0x10, kind = "byte" },
  { name = "serial", command = 0x12, kind = "word", scale = 0.1, unit = "x" },
  { name = "offset", command = 0x14, kind = "long", scale = 0.001, offset = 1, unit = "mm" },
  { name = "block", command = 0x16, kind = "data", format = "hB", fields = ["flow", "mode"], scale = [0.01, 1], unit = ["l/min", ""] },
  { name = "later", command = 0x17, kind = "data", format = "BB", fields = ["a", "b"] },
  { name = "unknown", command = 0x7f, kind = "byte" },
  { name = "narrow", command = 0x10, kind = "word" },
]

[[device]]
name = "ghost"
bus = "quiet"
address = 9
point = [{ name = "x", command = 0x10, kind = "byte" }]
"""

# (device, point, value, unit, status): what the emulated devices answer.
EXPECTED = [
    ("sensor", "status", 42, "", "ok"),
    ("sensor", "serial", 466.0, "x", "ok"),
    ("sensor", "offset", -122.456, "mm", "ok"),
    ("sensor", "block.flow", -10.0, "l/min", "ok"),
    ("sensor", "block.mode", 7, "", "ok"),
    ("sensor", "later.a", None, "", "NOD"),
    ("sensor", "later.b", None, "", "NOD"),
    ("sensor", "unknown", None, "", "ACN"),
    ("sensor", "narrow", None, "", "EER"),      # a byte where a word was asked for
    ("ghost", "x", None, "", "DSC"),
]


@pytest.fixture(scope="module")
def bus():
    with emulator.running(BUS) as path:
        yield path


@pytest.fixture(scope="module")
def quiet():
    t = Terminal()
    yield t.path
    t.close()


def two_buses(tmp_path, body, bus, quiet):
    """A points file: the emulator's bus, main, and the quiet one."""
    return points_file(tmp_path / "points.toml", QUIET_BUS % quiet + body, bus, timeout=GENEROUS_WINDOW)


def test_once_reads_every_point_as_the_devices_answer(bus, quiet, tmp_path):
    path = two_buses(tmp_path, EXACT, bus, quiet)
    proc = run(path, "--once", "--json")
    assert proc.returncode == 4, proc.stderr        # the first failure is NOD: a device's answer
    assert proc.stderr == ""
    readings = json.loads(proc.stdout)
    assert [(r["device"], r["point"], r["value"], r["unit"], r["status"]) for r in readings] == EXPECTED
    assert [r["bus"] for r in readings] == ["main"] * 9 + ["quiet"]
    # Values of one read share its time.
    assert readings[3]["time"] == readings[4]["time"]
    proc = run(path, "--once")
    assert (proc.returncode, proc.stderr) == (4, "")
    assert proc.stdout.splitlines()[:4] == [
        "bus    device  point          value  unit   status",
        "main   sensor  status            42         ok",
        "main   sensor  serial           466  x      ok",
        "main   sensor  offset      -122.456  mm     ok",
    ]
    assert proc.stdout.splitlines()[-1] == "quiet  ghost   x                            DSC"
    # No output was asked for: --once writes no database.
    assert not os.path.exists(tmp_path / "readings.sqlite")


@pytest.mark.parametrize("body, status", [
    ('[[device]]\naddress = 1\npoint = [{ name = "s", command = 0x10, kind = "byte" }]\n', 0),
    ('[[device]]\naddress = 9\npoint = [{ name = "s", command = 0x10, kind = "byte" }]\n', 5),
    ('[[device]]\naddress = 1\npoint = [{ name = "s", command = 0x10, kind = "word" }]\n', 6),
], ids=["ok", "DSC", "EER"])
def test_once_exit_status(bus, tmp_path, body, status):
    # A window of 2 s: one read decides the status, and a loaded machine may
    # hold the emulator up for longer than the usual generous window.
    proc = run(points_file(tmp_path / "points.toml", body, bus, timeout=2.0), "--once", "--json")
    assert proc.returncode == status, proc.stderr


def test_once_on_a_port_that_does_not_open(tmp_path):
    path = points_file(tmp_path / "points.toml", EXACT.replace('bus = "quiet"', 'bus = "main"'),
                       tmp_path / "no-such-port")
    proc = run(path, "--once", "--json")
    assert proc.returncode == 7
    assert {(r["status"], r["value"]) for r in json.loads(proc.stdout)} == {("PORT", None)}
    assert proc.stderr.startswith("pytavik poll: bus main: cannot open %s: No such file or directory"
                                  % (tmp_path / "no-such-port")), proc.stderr


RUNNING = """\
[[device]]
name = "sensor"
bus = "main"
address = 1
point = [
  { name = "counter", command = 0x11, kind = "byte", every = 0.05 },
  { name = "serial", command = 0x12, kind = "word", every = 0.05 },
]

[[device]]
name = "ghost"
bus = "quiet"
address = 9
point = [{ name = "x", command = 0x10, kind = "byte", every = 1 }]
"""


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_a_signal_flushes_every_output_and_prints_the_summary(bus, quiet, tmp_path, signum, status):
    path = two_buses(tmp_path, RUNNING, bus, quiet)
    out_csv, out_jsonl, db = tmp_path / "r.csv", tmp_path / "r.jsonl", tmp_path / "r.sqlite"
    proc = start(path, "--csv", out_csv, "--jsonl", out_jsonl, "--db", db)
    lines_of(out_jsonl, 20)
    code, out, err = stop(proc, signum)
    assert code == status, err
    assert out == ""
    lines = err.splitlines()
    assert lines[0].startswith("pytavik poll: ") and " reads in " in lines[0] and "lateness p50 " in lines[0], err
    assert "pytavik poll: failures: ghost DSC " in err
    assert "Traceback" not in err
    readings = jsonl(out_jsonl)
    with open(out_csv, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["time", "bus", "device", "point", "value", "unit", "status"]
    with closing(sqlite3.connect(str(db))) as c:
        stored = c.execute("SELECT time, device, point, value, status FROM readings ORDER BY rowid").fetchall()
    # Everything read went to every output, in the same order.
    assert len(readings) == len(rows) - 1 == len(stored) >= 20
    assert [(r["device"], r["point"], r["status"]) for r in readings] == [(s[1], s[2], s[4]) for s in stored]
    assert [r["point"] for r in readings] == [row[3] for row in rows[1:]]
    # The counter counts up, one per read that reached the device: no reading
    # was lost, none repeated (a read that failed may still have counted).
    counter = [r for r in readings if r["point"] == "counter"]
    oks = [i for i, r in enumerate(counter) if r["status"] == "ok"]
    assert len(oks) >= 10
    for a, b in zip(oks, oks[1:]):
        step = (counter[b]["value"] - counter[a]["value"]) % 256
        assert 1 <= step <= b - a, counter[a:b + 1]
    # A silent device gives failures, never values.
    assert {(r["value"], r["status"]) for r in readings if r["device"] == "ghost"} == {(None, "DSC")}
    assert {row[4] for row in rows[1:] if row[2] == "ghost"} == {""}


def test_seconds_ends_the_run(bus, quiet, tmp_path):
    path = two_buses(tmp_path, RUNNING, bus, quiet)
    proc = run(path, "--seconds", "1.5", "--jsonl", "-", "--json")
    assert proc.returncode == 2 and "only one of them can write on standard output" in proc.stderr
    proc = run(path, "--seconds", "1.5", "--jsonl", tmp_path / "r.jsonl", "--json")
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(proc.stdout)
    readings = jsonl(tmp_path / "r.jsonl")
    assert summary["reads"] == len(readings)
    assert 1.4 < summary["seconds"] < 30
    assert summary["failures"] == {"ghost": {"DSC": summary["failed"]}}
    assert set(summary["lateness_ms"]) == {"p50", "p99", "max"}


def test_the_default_is_a_database_in_the_current_folder(bus, quiet, tmp_path):
    path = two_buses(tmp_path, RUNNING, bus, quiet)
    proc = run(path, "--seconds", "1", cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""                       # not a terminal: no live table
    with closing(sqlite3.connect(str(tmp_path / "readings.sqlite"))) as c:
        assert c.execute("SELECT count(*) FROM readings WHERE status = 'ok'").fetchone()[0] > 5


def test_the_live_table_on_a_terminal(bus, quiet, tmp_path):
    path = two_buses(tmp_path, RUNNING, bus, quiet)
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    try:
        proc = start(path, "--db", tmp_path / "r.sqlite", stdout=slave)
        os.close(slave)
        slave = None
        shown = b""

        def drawn():
            nonlocal shown
            while select.select([master], [], [], 0)[0]:
                try:
                    shown += os.read(master, 65536)
                except OSError:
                    break
            return shown.count(b"\x1b[") >= 2
        wait_for(drawn, what="the table drawn twice")
        code, _, err = stop(proc)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    assert code == 130, err
    text = shown.decode("utf-8", "replace")
    assert "device  point" in text and "status" in text and "sensor  counter" in text
    assert "ghost   x" in text and "DSC" in text


def test_a_bus_that_goes_away_is_reopened_and_counted(tmp_path):
    link = str(tmp_path / "bus")
    body = '[[device]]\nname = "sensor"\naddress = 1\npoint = [{ name = "ticks", command = 0x18, kind = "word", ' \
           'every = 0.05 }]\n'
    with emulator.Emulator(BUS, link=link) as emu:
        path = points_file(tmp_path / "points.toml", body, link, timeout=GENEROUS_WINDOW)
        out = tmp_path / "r.jsonl"
        proc = start(path, "--jsonl", out, "--db", tmp_path / "r.sqlite")
        try:
            lines_of(out, 5)
            emu.unplug()
            wait_for(lambda: any(r["status"] == "PORT" for r in jsonl(out)), what="a PORT failure")
            emu.plug()
            seen = len(jsonl(out))
            wait_for(lambda: any(r["status"] == "ok" for r in jsonl(out)[seen:]), what="readings again")
        finally:
            code, _, err = stop(proc)
    assert code == 130, err
    assert "pytavik poll: reconnections: main 1" in err, err
    assert "bus main: %s went away" % link in err and "bus main: reconnected to %s" % link in err
    statuses = [r["status"] for r in jsonl(out)]
    # Values, then failures while the port was away, then values again.
    first_failure = statuses.index("PORT")
    assert set(statuses[:first_failure]) == {"ok"}
    assert "ok" in statuses[first_failure:]
    assert {r["value"] for r in jsonl(out) if r["status"] != "ok"} == {None}


def test_outputs_on_standard_output(bus, quiet, tmp_path):
    path = two_buses(tmp_path, RUNNING, bus, quiet)
    proc = run(path, "--seconds", "1", "--csv", "-")
    assert proc.returncode == 0, proc.stderr
    rows = list(csv.reader(proc.stdout.splitlines()))
    assert rows[0] == ["time", "bus", "device", "point", "value", "unit", "status"] and len(rows) > 10
    assert {(r[2], r[4], r[6]) for r in rows[1:] if r[2] == "ghost"} == {("ghost", "", "DSC")}
    proc = run(path, "--seconds", "1", "--influx")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert any(line.startswith("pytavik,bus=main,device=sensor,point=serial value=4660.0,status=\"ok\" ")
               for line in lines), lines[:5]
    assert any(line.startswith("pytavik,bus=quiet,device=ghost,point=x status=\"DSC\" ") for line in lines)
    assert all(len(line.rsplit(" ", 1)[1]) == 19 for line in lines)      # nanoseconds since the epoch


def test_influx_escapes_what_the_line_protocol_needs():
    from pytavik_tools.poll import Reading
    from pytavik_tools.poll.files import influx_line

    line = influx_line(Reading(1700000000.123456, "main", "boiler", "flow", 2, 'm3 per h,x=1', "ok"))
    assert line == 'pytavik,bus=main,device=boiler,point=flow,unit=m3\\ per\\ h\\,x\\=1 value=2.0,status="ok" ' \
                   '1700000000123456000\n'
    assert influx_line(Reading(1.5, "b", "d", "p", float("nan"), "", "ok")) == 'pytavik,bus=b,device=d,point=p ' \
                                                                                'status="NAN" 1500000000\n'


def test_a_network_line_that_drops_is_reopened_by_the_poller(tmp_path):
    """A serial device server (the emulator on TCP) that loses its line closes
    the connection and closes new ones at once; the poller reopens, at most
    once a second while the server only takes connections to close them."""
    body = '[[device]]\nname = "sensor"\naddress = 1\npoint = [{ name = "ticks", command = 0x18, kind = "word", ' \
           'every = 0.05 }]\n'
    emu = emulator.Emulator(BUS, tcp="127.0.0.1:0")
    url = emu.start()
    try:
        path = points_file(tmp_path / "points.toml", body, url, timeout=GENEROUS_WINDOW)
        out = tmp_path / "r.jsonl"
        proc = start(path, "--jsonl", out, "--db", tmp_path / "r.sqlite")
        try:
            lines_of(out, 5)
            emu.unplug()
            wait_for(lambda: any(r["status"] == "PORT" for r in jsonl(out)), what="a PORT failure")
            time.sleep(2.0)                        # the server away for a while
            emu.plug()
            seen = len(jsonl(out))
            wait_for(lambda: any(r["status"] == "ok" for r in jsonl(out)[seen:]), what="readings again")
        finally:
            code, _, err = stop(proc)
    finally:
        emu.stop()
    assert code == 130, err
    assert "bus main: %s failed (" % url in err and "reconnected to %s" % url in err, err
    reconnections = int(err.split("pytavik poll: reconnections: main ")[1].split()[0])
    assert 1 <= reconnections <= 10, err
    statuses = [r["status"] for r in jsonl(out)]
    assert statuses[0] == "ok" and statuses[-1] == "ok" and "PORT" in statuses
