"""``pytavik monitor`` on a pseudo-terminal whose other side the test
writes: the port left as it was and never written, the ways it ends (signals,
--frames, --seconds, the line gone), the text output, --address, --out, and
its errors."""
import json
import os
import select
import signal
import subprocess
import sys
import termios

import pytest

from conftest import Terminal, data_reply, signal_reply, slip
from watcher import ROOT, Watcher

REQ = slip(b"\x01\x10")
REPLY = data_reply(b"\x2a", b"\x01\x10")
BAD = b"\x01\x02\x03\xc0"


def _cooked(fd):
    """Settings no monitor would leave behind: 7 bits with parity, canonical, 9600."""
    s = termios.tcgetattr(fd)
    s[2] = s[2] & ~termios.CSIZE | termios.CS7 | termios.PARENB
    s[3] |= termios.ICANON | termios.ECHO
    s[4] = s[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, s)
    return termios.tcgetattr(fd)


def _access_mode(pid, path):
    """How the process has ``path`` open (O_RDONLY...), from /proc."""
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) != path:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                flags = int(f.read().split("flags:")[1].split()[0], 8)
            return flags & getattr(os, "O_ACCMODE", 3)   # (PyPy lacks the name)
        except OSError:
            continue
    return None


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)],
                         ids=["SIGINT", "SIGTERM"])
def test_signal_gives_summary_port_restored_nothing_written(sig, status):
    t = Terminal()
    try:
        before = _cooked(t.slave)
        with Watcher(t.path) as w:
            assert _access_mode(w.proc.pid, t.path) == os.O_RDONLY
            os.write(t.master, REQ + REPLY + slip(b"\x02\x20") + signal_reply(0x87) + BAD)
            lines = [w.line() for _ in range(5)]
            status_got, rest = w.stop(sig)
        assert status_got == status
        assert "request  to 1: command 0x10" in lines[0]
        assert lines[1].split()[1:5] == ["01", "10", "2a", "ea"] and "from 1 (0x10)" in lines[1]
        assert "signal   ACK Successful data transmission  from 2 (0x20)" in lines[3]
        # A damaged frame shows its bytes as they were on the line.
        assert lines[4].split()[1:] == ["01", "02", "03", "c0", "damaged", "bad", "CRC"]
        assert rest[0] == "summary: 5 frames in %s s" % rest[0].split()[-2]
        assert [r.split()[:6] for r in rest[2:5]] == [["1", "1", "1", "-", "0", "0"],
                                                       ["2", "1", "0", "ACK", "1", "0"],
                                                       ["other", "0", "0", "-", "0", "1"]]
        assert termios.tcgetattr(t.slave) == before
        assert select.select([t.master], [], [], 0.2)[0] == []   # nothing came back from the port
    finally:
        t.close()


def test_frames_address_and_out(tmp_path):
    """--address shows only those devices; --frames ends after N shown, status 0;
    --out records every frame heard as JSON while the screen shows text."""
    out = tmp_path / "capture.jsonl"
    t = Terminal()
    try:
        with Watcher(t.path, "--address", "2", "--frames", "2", "--out", str(out)) as w:
            os.write(t.master, REQ + REPLY + slip(b"\x02\x20") + signal_reply(0x87) + slip(b"\x02\x21"))
            shown = [w.line(), w.line()]
            status, rest = w.stop(sig=0)   # it ends by itself
        assert status == 0
        assert "request  to 2" in shown[0] and "signal   ACK" in shown[1]
        assert rest[0].startswith("summary: 2 frames")
        recorded = [json.loads(line) for line in out.read_text().splitlines()]
        assert [r["kind"] for r in recorded] == ["request", "reply", "request", "signal", "summary"]
    finally:
        t.close()


def test_seconds_and_line_gone():
    t = Terminal()
    try:
        with Watcher(t.path, "--seconds", "0.3", "--json") as w:
            status, rest = w.stop(sig=0)
        assert status == 0 and json.loads(rest[-1])["kind"] == "summary"
        with Watcher(t.path, "--json") as w:
            os.write(t.master, REQ + b"\x41")
            assert json.loads(w.line())["kind"] == "request"
            t.close_master()   # the adapter is unplugged
            status, rest = w.stop(sig=0)
        assert status == 0
        assert [json.loads(r)["kind"] for r in rest] == ["damaged", "dsc", "summary"]
        assert any("the line is gone" in e for e in w.errors)
    finally:
        t.close()


def _run(*args, **variables):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), **variables)
    return subprocess.run([sys.executable, "-m", "pytavik_tools", "monitor"] + list(args),
                          capture_output=True, text=True, env=env, timeout=60)


def test_pytavik_port_is_the_default_port():
    """$PYTAVIK_PORT names the port when --port is not given, as for every
    other subcommand; --port still wins."""
    t = Terminal()
    try:
        r = _run("--seconds", "0.3", PYTAVIK_PORT=t.path)
        assert r.returncode == 0, r.stderr
        assert "watching %s at 115 kbit/s" % t.path in r.stderr
        assert r.stdout.startswith("summary: 0 frames")
    finally:
        t.close()
    r = _run("--port", "/nonexistent/ttyX", PYTAVIK_PORT="/nonexistent/ttyENV")
    assert r.returncode == 7 and "cannot open /nonexistent/ttyX:" in r.stderr and "ttyENV" not in r.stderr
    r = _run("--seconds", "0.3", PYTAVIK_PORT="/nonexistent/ttyENV")
    assert r.returncode == 7 and "cannot open /nonexistent/ttyENV: No such file or directory" in r.stderr
    assert "$PYTAVIK_PORT" in _run("--help").stdout


@pytest.mark.parametrize("args, status, message", [
    (["--port", "/nonexistent/ttyX"], 7, "cannot open /nonexistent/ttyX: No such file or directory"),
    (["--port", "/dev/null", "--rate", "100"], 2, "--rate 100: Unsupported exchange rate"),
    (["--port", "/dev/null", "--out", "/nonexistent/dir/x.jsonl"], 2, "cannot create /nonexistent/dir/x.jsonl"),
    (["--port", "/dev/null", "--stream", "32"], 2, "out of range 0..31"),
    (["--port", "/dev/null", "--frames", "0"], 2, "0 is not above 0"),
])
def test_errors(args, status, message):
    r = _run(*args)
    assert r.returncode == status and message in r.stderr and r.stdout == ""


def test_a_port_that_fails_is_a_port_failure_with_the_summary(tmp_path):
    """A read that fails (a directory taken for the port: EISDIR) ends the
    watch as the port's failure, status 7, and the summary still comes, on
    the screen and in --out."""
    out = tmp_path / "capture.jsonl"
    r = _run("--port", str(tmp_path), "--json", "--out", str(out))
    assert r.returncode == 7, r.stderr
    assert "pytavik monitor: cannot read %s: Is a directory" % tmp_path in r.stderr
    assert "cannot write" not in r.stderr
    assert json.loads(r.stdout.splitlines()[-1])["kind"] == "summary"
    assert json.loads(out.read_text().splitlines()[-1])["kind"] == "summary"


@pytest.mark.parametrize("url", ["socket://127.0.0.1:4001", "rfc2217://localhost:2217"])
def test_a_url_gets_one_line_saying_why_it_cannot_be_watched(url):
    r = _run("--port", url, "--seconds", "0.3")
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.count("\n") == 1 and r.stderr.startswith("pytavik monitor: --port %s: " % url)
    assert "a second connection would take it from the program that uses it" in r.stderr


def test_a_megabyte_of_idle_ends_then_a_request(tmp_path):
    """The frame behind a megabyte of END bytes keeps only the last 128 of
    them in its raw bytes: the watch holds no more of them."""
    capture = tmp_path / "line"
    capture.write_bytes(b"\xc0" * (1 << 20) + REQ + REPLY)
    r = _run("--port", str(capture), "--json")
    assert r.returncode == 0, r.stderr
    events = [json.loads(line) for line in r.stdout.splitlines()]
    assert [e["kind"] for e in events] == ["request", "reply", "summary"]
    assert events[0]["raw"] == (b"\xc0" * 128 + REQ).hex()
