"""The outputs of ``pytavik poll`` cannot stop the reads or each other, and say
what holds them up: a database locked by another connection, a full disk
(a real tmpfs), a broker that is not there, refuses the password or comes
back (a real Mosquitto).  What is held up waits and is written in order
once it recovers; what is lost is counted and ends in exit status 8.  Every
output carries a value that is not finite as a failure, and InfluxDB lines
escape whatever a name or unit holds."""

import csv
import json
import os
import signal
import sqlite3
import subprocess
import threading
import time
from contextlib import closing

import pytest

from ser2net import free_port
from pytavik_tools import emulator
from pytavik_tools.poll import CSVOutput, InfluxOutput, JSONLinesOutput, Reading, SQLiteOutput
from pytavik_tools.poll.files import influx_line
from polling import BUS, jsonl, lines_of, points_file, run, start, wait_for

EXIT_LOST = 8

POINTS = """\
[[device]]
name = "sensor"
address = 1
point = [{ name = "ticks", command = 0x18, kind = "word", every = 0.05 },
         { name = "serial", command = 0x12, kind = "word", every = 0.1 }]
"""


@pytest.fixture(scope="module")
def bus():
    with emulator.running(BUS) as path:
        yield path


class Stderr:
    """The lines a process writes on standard error, each with when it came."""

    def __init__(self, proc):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(proc.stderr,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def text(self):
        self._thread.join(60)
        return "\n".join(line for _, line in self.lines)

    def first(self, words):
        """When the first line holding ``words`` came, or None."""
        with self._lock:
            return next((t for t, line in self.lines if words in line), None)

    def wait(self, words, timeout=60.0):
        return wait_for(lambda: self.first(words), timeout=timeout, what="%r on standard error" % words)


def _poll(tmp_path, bus, *args):
    """``pytavik poll`` on POINTS with ``args``, running on: (process, its Stderr)."""
    proc = start(points_file(tmp_path / "points.toml", POINTS, bus), *args)
    return proc, Stderr(proc)


def _finish(proc, err, signum=None):
    """Stop the process (SIGINT) or wait for its end: (status, standard error)."""
    try:
        if signum is not None:
            proc.send_signal(signum)
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, err.text()


def _stored(db):
    """The database's rows, their time in whole microseconds (as JSON lines round it)."""
    with closing(sqlite3.connect(str(db), timeout=60)) as c:
        rows = c.execute("SELECT time, device, point, value, status FROM readings ORDER BY rowid").fetchall()
    return [(round(t * 1e6),) + tuple(rest) for t, *rest in rows]


def _as_rows(readings):
    """JSON lines readings as the database's rows."""
    return [(round(r["time"] * 1e6), r["device"], r["point"], None if r["value"] is None else float(r["value"]),
             r["status"]) for r in readings]


# ------------------------------------------------------------ a database held up

def test_a_locked_database_waits_and_the_other_outputs_go_on(bus, tmp_path):
    """Another connection holds the write lock for 8 s (four times the
    database's busy wait) of a 20 s run: the database output says so, its
    readings wait and go in once the lock is let go, in order; the JSON lines
    never stop; the run ends with status 0 and the same readings in both."""
    db, out = tmp_path / "r.sqlite", tmp_path / "r.jsonl"
    proc, err = _poll(tmp_path, bus, "--db", db, "--jsonl", out, "--seconds", "20")
    try:
        lines_of(out, 20)
        wait_for(lambda: os.path.exists(db) and len(_stored(db)) >= 10, what="readings in the database")
        with closing(sqlite3.connect(str(db), timeout=60)) as other:
            other.execute("BEGIN IMMEDIATE")
            taken = time.monotonic()
            locked = len(jsonl(out))
            err.wait("db: cannot write to %s: database is locked" % db)
            lines_of(out, locked + 60)                   # the JSON lines go on meanwhile
            held = len(_stored(db))
            time.sleep(max(0.0, 8.0 - (time.monotonic() - taken)))
            assert len(_stored(db)) == held              # nothing got past the lock
            other.rollback()
        err.wait("db: writing to %s again" % db)
    finally:
        code, text = _finish(proc, err)
    assert code == 0, text
    assert "another connection holds its write lock; its readings wait (100000 at most)" in text
    assert "dropped" not in text and "Traceback" not in text, text
    readings = jsonl(out)
    stored, written = _stored(db), _as_rows(readings)
    assert len(stored) == len(written) > locked + 60
    # The same readings in the same order (times to the microsecond, one off at most: two roundings).
    assert [row[1:] for row in stored] == [row[1:] for row in written]
    assert max(abs(a[0] - b[0]) for a, b in zip(stored, written)) <= 1


# ------------------------------------------------------------ a full disk

@pytest.fixture
def tiny_disk(tmp_path):
    """A tmpfs of 256 KiB (needs root); unmounted at the end."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    where = tmp_path / "disk"
    where.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(where)], capture_output=True,
                          text=True, timeout=60)
    if made.returncode:
        pytest.skip("cannot mount a tmpfs here: " + made.stderr.strip())
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], capture_output=True, timeout=60)


def _fill(folder):
    """Fill the disk of ``folder`` up: the file that fills it."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return filler


def test_a_full_disk_holds_up_only_its_output(bus, tmp_path, tiny_disk):
    out_csv, out = tiny_disk / "r.csv", tmp_path / "r.jsonl"
    proc, err = _poll(tmp_path, bus, "--csv", out_csv, "--jsonl", out)
    try:
        lines_of(out, 20)
        filler = _fill(tiny_disk)
        err.wait("csv: cannot write to %s: No space left on device; free some space on its disk" % out_csv)
        full = len(jsonl(out))
        lines_of(out, full + 60)                         # the JSON lines go on
        filler.unlink()
        err.wait("csv: writing to %s again" % out_csv)
    finally:
        code, text = _finish(proc, err, signal.SIGINT)
    assert code == 130, text
    assert "dropped" not in text, text
    with open(out_csv, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    readings = jsonl(out)
    # Every reading in both, in the same order, no row cut short or doubled.
    assert [(r[0], r[3], r[6]) for r in rows[1:]] == [("%.6f" % r["time"], r["point"], r["status"]) for r in readings]


# ------------------------------------------------------------ a broker away

def _broker_tests():
    from broker import MOSQUITTO, MOSQUITTO_PASSWD

    try:
        import paho.mqtt.client  # noqa: F401
    except ImportError:
        return "the mqtt extra (paho-mqtt) is not installed"
    if not MOSQUITTO or not MOSQUITTO_PASSWD:
        return "mosquitto is not installed (Debian: apt-get install mosquitto)"
    return None


needs_broker = pytest.mark.skipif(_broker_tests() is not None, reason=str(_broker_tests()))


@pytest.fixture
def guarded_broker():
    from broker import Mosquitto

    b = Mosquitto(users={"plant": "right"})
    yield b
    b.close()


@needs_broker
@pytest.mark.parametrize("case, says", [
    ("absent", "mqtt: cannot reach the broker 127.0.0.1:{port} (Connection refused): check that it runs, "
               "and the host and port in the URL; its readings wait (100000 at most)"),
    ("wrong password", "mqtt: the broker 127.0.0.1:{port} refused the connection (Not authorized): "
                       "check the user and password in the URL"),
])
def test_a_broker_that_cannot_be_had_is_said_and_the_loss_counted(bus, tmp_path, request, case, says):
    if case == "absent":
        port = free_port()
        url = "mqtt://127.0.0.1:%d/plant" % port
    else:
        broker = request.getfixturevalue("guarded_broker")
        port = broker.port
        url = "mqtt://plant:wrong@127.0.0.1:%d/plant" % port
    out = tmp_path / "r.jsonl"
    proc, err = _poll(tmp_path, bus, "--mqtt", url, "--jsonl", out, "--seconds", "3", "--json")
    lines_of(out, 1)
    began = time.monotonic()
    said = err.wait(says.format(port=port))
    assert said - began < 5.0, "said %.1f s after the first reading" % (said - began)
    code, text = _finish(proc, err)
    summary = json.loads(proc.stdout.read())
    readings = jsonl(out)
    assert code == EXIT_LOST, text
    assert text.count(says.format(port=port)) == 1, text          # said once
    assert summary["dropped"]["mqtt"] == len(readings) == summary["reads"]
    assert "pytavik poll: dropped: mqtt %d" % len(readings) in text
    assert "mqtt: %d readings for the broker 127.0.0.1:%d could not be written before the end: lost" % (
        len(readings), port) in text, text
    # The rate is the reads' own: the 5 s the end waited for the broker is not counted.
    assert summary["seconds"] < 3 + 2.5, summary


@needs_broker
def test_a_broker_that_comes_back_gets_every_reading_in_order(bus, tmp_path):
    from broker import Mosquitto
    from test_poll_mqtt import Subscriber

    # The subscriber's session outlasts the broker's restart: what the poller
    # publishes before the subscriber is back waits for it in the broker.
    broker = Mosquitto(settings="max_queued_messages 0\n")
    out = tmp_path / "r.jsonl"
    try:
        subscriber = Subscriber(broker.port, topic="plant/#", name="pytavik-test-comes-back")
        try:
            broker.stop()
            proc, err = _poll(tmp_path, bus, "--mqtt", broker.url + "/plant", "--jsonl", out)
            try:
                err.wait("mqtt: cannot reach the broker 127.0.0.1:%d" % broker.port)
                lines_of(out, 40)
                broker.start()
                err.wait("mqtt: writing to the broker 127.0.0.1:%d again" % broker.port)
                lines_of(out, len(jsonl(out)) + 20)
            finally:
                code, text = _finish(proc, err, signal.SIGINT)
            wanted = {("plant/%s/%s" % (r["device"], r["point"]), r["time"]) for r in jsonl(out)}
            wait_for(lambda: set(subscriber.readings()) >= wanted, timeout=60, what="every reading")
            taken = subscriber.taken()
        finally:
            subscriber.close()
    finally:
        broker.close()
    assert code == 130, text
    assert "dropped" not in text and "lost the broker" not in text and "Normal disconnection" not in text, text
    readings = jsonl(out)
    for point in ("ticks", "serial"):
        topic = "plant/sensor/" + point
        sent = [r["time"] for r in readings if r["point"] == point]
        got = []
        for t, body, _ in taken:
            if t == topic and json.loads(body)["time"] not in got:
                got.append(json.loads(body)["time"])
        assert got == sent                                 # every one, in the order read
    ticks = [r["value"] for r in readings if r["point"] == "ticks"]
    assert ticks == list(range(ticks[0], ticks[0] + len(ticks)))   # and none missed by the reads


# ------------------------------------------------------------ values that are not finite

NOT_FINITE = [float("nan"), float("inf"), float("-inf")]


def _written(kind, tmp_path, readings):
    """The readings as ``kind`` writes them, read back: [(value, status)]."""
    if kind == "db":
        out = SQLiteOutput(str(tmp_path / "r.sqlite"))
        out.write(readings)
        out.close()
        return [(r[3], r[4]) for r in _stored(tmp_path / "r.sqlite")]
    path = str(tmp_path / ("r." + kind))
    out = {"csv": CSVOutput, "jsonl": JSONLinesOutput, "influx": InfluxOutput}[kind](path)
    out.write(readings)
    out.close()
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if kind == "csv":
        return [(None if r[4] == "" else float(r[4]), r[6]) for r in list(csv.reader(text.splitlines()))[1:]]
    if kind == "jsonl":
        # JSON has no NaN: a strict parser takes every line.
        def strict(word):
            raise ValueError("not JSON: " + word)
        return [(r["value"], r["status"]) for r in (json.loads(line, parse_constant=strict)
                                                   for line in text.splitlines())]
    out_rows = []
    for line in text.splitlines():
        fields = dict(f.split("=", 1) for f in line.split(" ")[1].split(","))
        out_rows.append((float(fields["value"]) if "value" in fields else None, fields["status"].strip('"')))
    return out_rows


@pytest.mark.parametrize("kind", ["db", "csv", "jsonl", "influx"])
def test_a_value_that_is_not_finite_is_a_failure_in_every_output(tmp_path, kind):
    readings = [Reading(1.0 + i, "b", "d", "p", v, "", "ok") for i, v in enumerate(NOT_FINITE)]
    readings.append(Reading(9.0, "b", "d", "p", 2.5, "", "ok"))
    assert _written(kind, tmp_path, readings) == [(None, "NAN")] * 3 + [(2.5, "ok")]


def test_the_broker_and_the_metrics_page_carry_no_value_that_is_not_finite():
    pytest.importorskip("paho.mqtt.client", reason="the mqtt extra (paho-mqtt) is not installed")
    from pytavik_tools.poll.mqtt import payload

    for v in NOT_FINITE:
        body = payload(Reading(1.0, "b", "d", "p", v, "", "ok"))
        assert json.loads(body, parse_constant=lambda w: pytest.fail(body)) == {
            "time": 1.0, "value": None, "unit": "", "status": "NAN"}


# ------------------------------------------------------------ InfluxDB line protocol

@pytest.mark.parametrize("unit, tag", [
    ("m3 per h,x=1", "m3\\ per\\ h\\,x\\=1"),
    ('say "hi"', 'say\\ "hi"'),
    ("back\\slash", "back\\\\slash"),
    ("two\nlines\r\tand a tab", "two\\nlines\\r\\tand\\ a\\ tab"),
    ("°C", "°C"),
])
def test_influx_escapes_every_tag_as_the_line_protocol_says(unit, tag):
    line = influx_line(Reading(1700000000.123456, "main", "boiler", "flow", 2, unit, "ok"))
    assert line == 'pytavik,bus=main,device=boiler,point=flow,unit=%s value=2.0,status="ok" ' \
                   '1700000000123456000\n' % tag
    assert line.count("\n") == 1                       # nothing ends the line early


def test_influx_escapes_names_and_statuses_as_well():
    line = influx_line(Reading(1.5, "a b", "d=1", "p,q", None, "", 'E"\\'))
    assert line == 'pytavik,bus=a\\ b,device=d\\=1,point=p\\,q status="E\\"\\\\" 1500000000\n'


# ------------------------------------------------------------ messages

def test_messages_show_control_characters_and_a_normal_end_says_nothing_more(bus, tmp_path):
    path = points_file(tmp_path / "points.toml", POINTS, bus)
    bad = tmp_path / "no\x1b[31mfolder" / "r.sqlite"
    proc = run(path, "--db", bad, "--seconds", "1")
    assert proc.returncode == 2
    assert proc.stderr.count("\n") == 1 and "\x1b" not in proc.stderr and "no\\x1b[31mfolder" in proc.stderr
    db = tmp_path / "r.sqlite"
    proc = run(path, "--db", db, "--seconds", "1")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and " reads in " in lines[0], proc.stderr
