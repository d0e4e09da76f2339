"""``pytavik stream`` as a process against the emulator: recorded files read
back, lost and damaged counts, the limits, Ctrl-C, the live view on a
pseudo-terminal, and wrong arguments."""

import csv
import fcntl
import json
import math
import os
import select
import signal
import struct
import subprocess
import sys
import termios

import pytest

from conftest import slip
from test_cli import ENV, OK, PORT, SIGNAL, USAGE

from pytavik_tools import cli, emulator

START, STOP = "3 0x40", "3 0x41"          # the default bus's streamer, device 3
START_FRAME = slip(b"\x03\x40").hex(" ")
STOP_FRAME = slip(b"\x03\x41").hex(" ")


def default_sample(g):
    """Sample g (from 0) of the default streamer: tag 5, 8 samples a frame,
    50 frames/s, a sine of period 1 s, amplitude 1000 around 2000, the
    sample's time taken as g / (50 * 8) seconds."""
    t = g / (50 * 8)
    return int(round(2000 + 1000 * math.sin(2 * math.pi * t / 1)))


# A streamer that loses every 5th frame and damages every 7th, in a burst of 40.
LOSSY = {"devices": [{
    "address": 4,
    "stream": {"tag": 9, "samples": 3, "values": {"count": {}}, "drop_every": 5, "damage_every": 7},
    "commands": {
        "burst": {"id": 0x43, "kind": "send_simple", "stream": "burst", "frames": 40},
        "stop": {"id": 0x41, "kind": "send_simple", "stream": "stop"},
    }}]}


class Bus:
    """A fresh emulated bus (its stream starts at frame 1) and its request record."""

    def __init__(self, path, record):
        self.path = path
        self.record = record

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return f.read().splitlines()

    def assert_started_and_stopped(self):
        """The start went out once, then the stop: once, or again (up to 3
        times in all) when a stream frame sent before the device took it
        garbled its answer, as may happen on a busy machine."""
        requests = self.requests()
        assert requests[:2] == [START_FRAME, STOP_FRAME], requests
        assert len(requests) <= 4 and set(requests[2:]) <= {STOP_FRAME}, requests


@pytest.fixture
def bus(tmp_path):
    record = str(tmp_path / "requests.txt")
    with emulator.running(record=record) as path:
        yield Bus(path, record)


@pytest.fixture(scope="module")
def untouched_bus(tmp_path_factory):
    """A bus for the runs that must send nothing at all."""
    record = str(tmp_path_factory.mktemp("untouched") / "requests.txt")
    with emulator.running(record=record) as path:
        yield Bus(path, record)


# The commands' answers may be late on a busy machine: a generous window
# (an answer ends the wait at once).
WINDOW = ["--timeout", "2000"]


def argv(bus, *args):
    return [sys.executable, "-m", "pytavik_tools", "stream", "--port", bus.path] + WINDOW + list(args)


def run(bus, *args, timeout=60):
    return subprocess.run(argv(bus, *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=ENV, universal_newlines=True, timeout=timeout)


def summary_line(stderr):
    """The one summary line, as the figures' numbers."""
    lines = stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("pytavik stream: "), stderr
    return lines[0]


def read_records(path):
    """(time_s, tag, frame, samples) per frame, from a .csv or .jsonl file."""
    with open(path, newline="") as f:
        if path.endswith(".jsonl"):
            return [(o["time_s"], o["tag"], o["frame"], o["samples"]) for o in map(json.loads, f)]
        rows = list(csv.reader(f))
    assert rows[0] == ["time_s", "tag", "frame", "index", "value"]
    frames = []
    for time_s, tag, frame, index, value in rows[1:]:
        key = (float(time_s), int(tag), int(frame))
        if int(index) == 0:
            frames.append(key + ([],))
        assert frames[-1][:3] == key and int(index) == len(frames[-1][3])
        frames[-1][3].append(int(value))
    return frames


def parse_json_lines(text):
    return [json.loads(line) for line in text.splitlines()]


# ------------------------------------------------------------ recording

@pytest.mark.parametrize("kind", [".csv", ".jsonl", "-"])
def test_twenty_frames_recorded_and_read_back(bus, tmp_path, kind):
    out = "-" if kind == "-" else str(tmp_path / ("run" + kind))
    proc = run(bus, "--start", START, "--stop", STOP, "--frames", "20", "--out", out, "--json")
    assert proc.returncode == OK, proc.stderr
    summary_line(proc.stderr)
    printed = parse_json_lines(proc.stdout)
    figures = printed.pop()
    if kind == "-":
        records = [(o["time_s"], o["tag"], o["frame"], o["samples"]) for o in printed]
    else:
        assert printed == []
        records = read_records(out)
    numbers = [r[2] for r in records]
    assert numbers == list(range(numbers[0], numbers[0] + 20))
    assert {r[1] for r in records} == {5}
    # Normally the records start with frame 1 of the stream. On a slow machine
    # the first frames can come in one read with the answer to --start, and
    # the link drops them with it: find where the records start.
    first = [k for k in range(400) if records[0][3] == [default_sample(8 * k + i) for i in range(8)]]
    assert first, records[0]
    assert (numbers[0] - 1 - first[0]) % 4 == 0      # the frame numbers count frames
    for j, (_, _, number, samples) in enumerate(records):
        assert samples == [default_sample(8 * (first[0] + j) + i) for i in range(8)]
    times = [r[0] for r in records]
    assert times == sorted(times) and times[0] >= 0
    assert figures["frames"] == 20 and figures["samples"] == 160
    assert (figures["lost"], figures["damaged"]) == (0, 0)
    assert figures["seconds"] >= times[-1] - 0.001 and figures["rate"] > 0
    bus.assert_started_and_stopped()


def test_lost_and_damaged_frames_are_counted(tmp_path):
    sent = [n for n in range(1, 41) if n % 5]          # frames 1..40, every 5th dropped
    damaged = [n for n in sent if n % 7 == 0]          # 7, 14, 21, 28 (35 is dropped)
    good = [n for n in sent if n % 7]
    out = str(tmp_path / "run.jsonl")
    with emulator.running(LOSSY) as path:
        proc = subprocess.run(
            [sys.executable, "-m", "pytavik_tools", "stream", "--port", path] + WINDOW
            + ["--start", "4 0x43", "--stop", "4 0x41", "--frames", str(len(good)), "--seconds", "10",
               "--out", out, "--json"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, universal_newlines=True, timeout=60)
    assert proc.returncode == OK, proc.stderr
    figures = json.loads(proc.stdout)
    records = read_records(out)
    got = [r[3][0] // 3 + 1 for r in records]          # frame n carries the samples 3(n - 1)...
    assert all(r[3] == [3 * (n - 1), 3 * (n - 1) + 1, 3 * (n - 1) + 2] for r, n in zip(records, got))
    # The first frames may go with the answer to --start on a slow machine
    # (the link drops what comes in one read with an answer, and the rest of
    # a frame cut by that read is seen as damaged); all others come.
    n0, n1 = got[0], got[-1]
    assert got == [n for n in good if n >= n0] and n1 == good[-1]
    assert figures["frames"] == len(got) and figures["samples"] == 3 * len(got)
    assert figures["lost"] == n1 - n0 + 1 - len(got)    # dropped and damaged
    inside = len([n for n in damaged if n0 <= n <= n1])
    before = len([n for n in damaged if max([0] + [g for g in good if g < n0]) < n < n0])
    # (and those between the frames dropped with the answer and the first kept)
    assert inside <= figures["damaged"] <= inside + before + (n0 > 1)
    if n0 == 1:
        assert (figures["frames"], figures["lost"], figures["damaged"]) == (28, 11, 4)
        assert "28 frames, 84 samples, 11 lost, 4 damaged in " in summary_line(proc.stderr)


def test_seconds_ends_the_run(bus, tmp_path):
    out = str(tmp_path / "run.csv")
    proc = run(bus, "--start", START, "--stop", STOP, "--seconds", "1", "--out", out, "--json")
    assert proc.returncode == OK, proc.stderr
    figures = json.loads(proc.stdout)
    records = read_records(out)
    assert figures["seconds"] >= 1.0
    assert figures["frames"] == len(records) >= 1
    assert all(0 <= r[0] <= figures["seconds"] + 0.001 for r in records)   # seconds: 3 decimals
    bus.assert_started_and_stopped()


# Two devices streaming from the start: tags 9 (two samples a frame) and 10.
TWO_STREAMS = {"devices": [
    {"address": 4, "stream": {"tag": 9, "samples": 2, "rate": 100, "autostart": True, "values": {"count": {}}}},
    {"address": 5, "stream": {"tag": 10, "samples": 1, "rate": 100, "autostart": True,
                              "values": {"count": {}}}}]}


def test_stream_tags_read_one_of_two_streams():
    """--stream-tags 10: the frames of tag 10 only, numbered as their own
    stream; those of tag 9 are dropped."""
    with emulator.running(TWO_STREAMS) as path:
        proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "stream", "--port", path] + WINDOW
                              + ["--frames", "20", "--stream-tags", "10", "--out", "-", "--json"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, universal_newlines=True,
                              timeout=60)
    assert proc.returncode == OK, proc.stderr
    records = parse_json_lines(proc.stdout)[:-1]
    assert {r["tag"] for r in records} == {10} and len(records) == 20
    numbers = [r["frame"] for r in records]
    samples = [r["samples"][0] for r in records]
    assert numbers == list(range(numbers[0], numbers[0] + 20))
    assert samples == list(range(samples[0], samples[0] + 20))


# ------------------------------------------------------------ ending

@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_stops_the_device_and_still_gives_the_summary(bus, signum, status):
    proc = subprocess.Popen(argv(bus, "--start", START, "--stop", STOP, "--out", "-", "--json"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, universal_newlines=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        first = json.loads(proc.stdout.readline())   # it is streaming
        assert first["tag"] == 5
        proc.send_signal(signum)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == status, stderr
    summary = summary_line(stderr)
    figures = parse_json_lines(stdout)[-1]
    assert figures["frames"] >= 1 and summary.startswith("pytavik stream: %d frame" % figures["frames"])
    bus.assert_started_and_stopped()


def test_a_reader_that_goes_stops_the_device(bus):
    # pytavik stream --out - ... | head -2
    proc = subprocess.Popen(argv(bus, "--start", START, "--stop", STOP, "--out", "-"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, universal_newlines=True)
    try:
        for _ in range(2):
            assert json.loads(proc.stdout.readline())["tag"] == 5
        proc.stdout.close()
        stderr = proc.communicate(timeout=60)[1]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 141
    summary_line(stderr)
    bus.assert_started_and_stopped()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_full_disk_is_reported_after_the_stop(bus, tmp_path):
    out = str(tmp_path / "run.csv")
    os.symlink("/dev/full", out)     # every write fails: No space left on device
    proc = run(bus, "--start", START, "--stop", STOP, "--frames", "20", "--out", out, "--json")
    assert proc.returncode == 1
    assert json.loads(proc.stdout) == {"error": "WRITE", "message": "cannot write %s: No space left on device" % out}
    summary, failure = proc.stderr.splitlines()
    assert summary.startswith("pytavik stream: ")
    assert failure == "pytavik: cannot write %s: No space left on device" % out
    bus.assert_started_and_stopped()


def test_a_failed_start_still_sends_the_stop(bus):
    proc = run(bus, "--start", "3 0x7f", "--stop", STOP, "--json")
    assert proc.returncode == SIGNAL
    assert json.loads(proc.stdout) == {"error": "ACN", "message": "This command does not exist"}
    assert proc.stderr == "pytavik: --start 3 0x7f: ACN: This command does not exist (no such command)\n"
    assert bus.requests() == [slip(b"\x03\x7f").hex(" "), STOP_FRAME]


def test_a_line_that_hangs_up_is_a_port_error_after_the_summary():
    emu = emulator.Emulator()
    path = emu.start()
    try:
        proc = subprocess.Popen(
            [sys.executable, "-m", "pytavik_tools", "stream", "--port", path] + WINDOW
            + ["--start", START, "--stop", STOP, "--out", "-", "--json"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, universal_newlines=True)
        try:
            assert json.loads(proc.stdout.readline())["tag"] == 5
            os.kill(emu.pid, signal.SIGKILL)   # like an adapter pulled out
            stdout, stderr = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        with pytest.raises(emulator.EmulatorError):
            emu.stop()
    assert proc.returncode == PORT
    assert parse_json_lines(stdout)[-1] == {"error": "PORT", "message": path + ": the line hung up (Unexpected end of file)"}
    summary, failure, stop = stderr.splitlines()
    assert summary.startswith("pytavik stream: ") and " frame" in summary
    assert failure == ("pytavik: %s: the line hung up (Unexpected end of file) (the adapter was unplugged or the "
                       "emulator stopped: check it and run the command again)" % path)
    assert stop.startswith("pytavik: --stop 3 0x41: %s: " % path)   # tried, and said so


# ------------------------------------------------------------ live view

def test_live_view_on_a_terminal(bus):
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    proc = subprocess.Popen(argv(bus, "--start", START, "--stop", STOP, "--frames", "30"),
                            stdout=subprocess.PIPE, stderr=slave, env=ENV)
    os.close(slave)
    shown = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            assert ready, "the view stopped without the process ending"
            try:
                chunk = os.read(master, 4096)
            except OSError:   # EIO: every writer has closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        assert proc.wait(timeout=60) == OK
        assert proc.stdout.read() == b""
    finally:
        proc.stdout.close()
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    text = shown.decode("ascii")
    assert "frames/s  lost 0  damaged 0" in text     # the status line
    assert "tag 5 3" in text and " |" in text and "*" in text   # a plot of tag 5 (values above 1000)
    assert "\r\033[8A" in text                        # redrawn in place
    final = text.rsplit("\033[J", 1)[1]
    assert final.startswith("pytavik stream: 30 frames, 240 samples") and final.endswith("\r\n")
    assert all(len(line) < 100 for line in text.replace("\r", "\n").split("\n"))


# ------------------------------------------------------------ wrong arguments

@pytest.mark.parametrize("args, message", [
    (["--frames", "0"], "argument --frames"),
    (["--frames", "ten"], "argument --frames"),
    (["--frames", "1.5"], "argument --frames"),
    (["--seconds", "0"], "argument --seconds"),
    (["--seconds", "-1"], "argument --seconds"),
    (["--seconds", "nan"], "argument --seconds"),
    (["--out", "run.txt"], "argument --out"),
    (["--out", "run"], "argument --out"),
    (["--start", "3"], "argument --start"),
    (["--start", "3 0x40 1"], "argument --start"),
    (["--start", "256 1"], "argument --start"),
    (["--stop", "three 0x41"], "argument --stop"),
    (["--rate", "0"], "argument --rate"),
    (["--timeout", "0"], "argument --timeout"),
    (["--timeout", "10001"], "argument --timeout"),
    (["--colour"], "unrecognized arguments: --colour"),
    (["--stream-tags", "32"], "argument --stream-tags"),
    (["--stream-tags"], "argument --stream-tags"),
])
def test_wrong_arguments(untouched_bus, args, message):
    bus = untouched_bus
    proc = run(bus, "--start", START, "--stop", STOP, *args)
    assert proc.returncode == USAGE
    assert proc.stdout == ""
    if not message.startswith("pytavik"):
        message = "pytavik stream: error: " + message
    assert proc.stderr.startswith(message)
    assert proc.stderr.count("\n") == 1
    assert bus.requests() == []


@pytest.mark.parametrize("extra, status, line", [
    (["--out", "/nonexistent/run.csv"], USAGE,
     "pytavik: cannot write /nonexistent/run.csv: No such file or directory\n"),
    (["--rate", "300"], USAGE,
     "pytavik: --rate 300: Unsupported exchange rate: it is none of the four rates after rounding "
     "(use --rate 115, 230, 460 or 921 (kbit/s), or 115200, 230400, 460800 or 921600 (bit/s))\n"),
])
def test_nothing_is_sent_when_the_run_cannot_begin(untouched_bus, extra, status, line):
    bus = untouched_bus
    proc = run(bus, "--start", START, "--stop", STOP, *extra)
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, "", line)
    assert bus.requests() == []


def test_missing_port(tmp_path):
    port = str(tmp_path / "ttyNONE")
    proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "stream", "--port", port, "--json"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, universal_newlines=True,
                          timeout=60)
    assert proc.returncode == PORT
    assert json.loads(proc.stdout)["error"] == "PORT"
    assert proc.stderr == "pytavik: cannot open %s: No such file or directory\n" % port


def test_help(capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["stream", "--help"])
    out = capsys.readouterr().out
    assert e.value.code == 0 and out.startswith("usage: pytavik stream")
    for option in ("--start", "--stop", "--frames", "--seconds", "--out", "--json", "--port", "--rate"):
        assert option in out
    assert "time_s,tag,frame,index,value" in out and "  130  interrupted" in out
