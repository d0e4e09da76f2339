"""The emulator process: start-up, shut-down, the symlink, the Python API,
configuration errors and the default bus."""

import gc
import json
import os
import resource
import signal
import subprocess
import sys
import time

import pytest

from parts import proc_stat
from test_emulator_helpers import ACK, ACN, ACW, ACY, NOD, Client, value

from pytavik_tools import cli, emulator
from pytavik_tools.emulator import config

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PYTHONPATH = os.path.join(ROOT, "python")


def _wait_exit(emu, timeout=60.0):
    deadline = time.monotonic() + timeout
    while emu.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    return emu.poll()


def _born(path):
    """When the terminal at path was made: tells it from a later one under the same number."""
    return os.stat(path).st_ctime_ns


def _pty_gone(path, born):
    """The terminal made at ``born`` is gone.  Other programs on the machine
    make terminals too: the number may already serve another one."""
    try:
        if os.stat(path).st_ctime_ns != born:
            return True
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return True
    os.close(fd)
    return False


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_serves_until_signalled_then_cleans_up(tmp_path, sig):
    link = tmp_path / "ttyBUS"
    emu = emulator.Emulator(link=str(link))
    path = emu.start()
    try:
        assert path.startswith("/dev/") and os.readlink(str(link)) == path
        born = _born(path)
        with Client(str(link)) as c:
            assert value(c.request(b"\x01\x10")) == b"\x2a"
        # the host closing and reopening the terminal does not hang it up
        with Client(path) as c:
            assert value(c.request(b"\x01\x10")) == b"\x2a"
        os.kill(emu.pid, sig)
        assert _wait_exit(emu) == 0
        with pytest.raises(ProcessLookupError):
            os.kill(emu.pid, 0)
        assert "Traceback" not in emu.stderr_text()
        assert not os.path.lexists(str(link))
        assert _pty_gone(path, born)
    finally:
        emu.stop()


def test_stdout_is_the_terminal_path_only(tmp_path):
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    proc = subprocess.Popen([sys.executable, "-m", "pytavik_tools", "emulate"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        path = proc.stdout.readline().decode().strip()
        born = _born(path)
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0 and out == b"" and b"Traceback" not in err
    assert _pty_gone(path, born)
    # stderr tells what is served, how to stop and what to try.
    lines = err.decode().splitlines()
    assert lines[0] == "pytavik emulate: 3 devices on %s (Ctrl-C to stop)" % path
    assert lines[1].startswith("  address 1, sensor: ask_byte 0x10 status, ")
    assert any(line.startswith("  address 3, streamer: ") for line in lines)
    assert "try: pytavik ask byte 1 0x10 --port %s" % path in lines


def test_running_yields_the_path_and_stops_the_child():
    with emulator.running({"devices": [{"address": 9, "commands": {
            "x": {"id": 1, "kind": "ask_word", "value": 513}}}]}) as path:
        born = _born(path)
        with Client(path) as c:
            assert value(c.request(b"\x09\x01")) == b"\x01\x02"
    assert _pty_gone(path, born)


def test_running_reports_a_child_that_could_not_start():
    with pytest.raises(emulator.EmulatorError) as err:
        with emulator.running({"devices": [{"address": 300}]}):
            pass
    text = str(err.value)
    assert "status 2" in text and "devices[0].address" in text and "300 out of range" in text


def test_running_reports_a_child_that_died():
    with pytest.raises(emulator.EmulatorError, match="exited on its own with status -9"):
        with emulator.Emulator() as emu:
            os.kill(emu.pid, signal.SIGKILL)
            emu.proc.wait()


def _gone(pid):
    """The process has ended (it may linger as a zombie until its new parent reaps it)."""
    try:
        return proc_stat(pid)[0] == "Z"
    except OSError:
        return True


def _wait_gone(pid, timeout=10.0, between=lambda: time.sleep(0.01)):
    """Whether the process ends within ``timeout`` (generous: the machine may be busy)."""
    deadline = time.monotonic() + timeout
    while not _gone(pid) and time.monotonic() < deadline:
        between()
    return _gone(pid)


def _children(pid):
    """Pids of the processes whose parent is ``pid``."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                parent = int(proc_stat(int(name))[1])
            except OSError:
                continue
            if parent == pid:
                found.append(int(name))
    return found


def test_lifeline_end_of_file_stops_the_emulator_cleanly(tmp_path):
    link = tmp_path / "ttyBUS"
    r, w = os.pipe()
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    proc = subprocess.Popen([sys.executable, "-m", "pytavik_tools", "emulate", "--link", str(link),
                             "--lifeline", str(r), "--verbose"], pass_fds=[r], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(r)
    try:
        path = proc.stdout.readline().decode().strip()
        with Client(str(link)) as c:
            assert value(c.request(b"\x01\x10")) == b"\x2a"
        os.write(w, b"x")          # bytes on the lifeline mean nothing
        with Client(path) as c:
            assert value(c.request(b"\x01\x10")) == b"\x2a"
    finally:
        os.close(w)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0 and out == b"", err
    assert b"Traceback" not in err and b"lifeline closed" in err
    assert not os.path.lexists(str(link))


PARENT = """
import sys, time
from pytavik_tools import running
with running(link=sys.argv[1]) as path:
    print(path, flush=True)
    time.sleep(600)
"""


def test_emulator_ends_with_its_parent(tmp_path):
    """An emulator started by running() is not orphaned when its parent is killed."""
    link = tmp_path / "ttyBUS"
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    parent = subprocess.Popen([sys.executable, "-c", PARENT, str(link)], env=env, stdout=subprocess.PIPE)
    try:
        path = parent.stdout.readline().decode().strip()
        assert os.readlink(str(link)) == path
        [emulator_pid] = _children(parent.pid)
        with open("/proc/%d/cmdline" % emulator_pid, "rb") as f:
            assert b"emulate" in f.read()
    finally:
        parent.kill()
        parent.wait()
        parent.stdout.close()
    assert _wait_gone(emulator_pid), "the emulator outlived its parent"
    assert not os.path.lexists(str(link))     # it stopped cleanly: the link is gone
    # (Its terminal's number may already serve another process on a busy machine.)


def test_dropped_emulator_object_stops_its_child():
    emu = emulator.Emulator()
    emu.start()
    pid = emu.pid
    del emu

    def collect():       # PyPy closes a dropped file on a collection
        gc.collect()
        time.sleep(0.01)

    assert _wait_gone(pid, between=collect)


def test_runs_from_a_process_that_holds_many_descriptors():
    """A program may hold more than FD_SETSIZE (1024) descriptors: the pipe
    from the child then has a number that select() cannot watch."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 1100:
        if hard != resource.RLIM_INFINITY and hard < 1100:
            pytest.skip("this process may not open 1100 descriptors")
        resource.setrlimit(resource.RLIMIT_NOFILE, (1100, hard))
    emu = emulator.Emulator()
    held = [os.open(os.devnull, os.O_RDONLY)]
    try:
        while held[-1] < 1030:      # every number below taken
            held.append(os.dup(held[0]))
        emu.start()
        emu.replug()                # each step waits for the child's answer
    finally:
        for fd in held:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        with Client(emu.path) as c:
            assert value(c.request(b"\x01\x10")) == b"\x2a"
    finally:
        assert emu.stop() == 0


def _bad(doc):
    return json.dumps({"devices": [doc]})


def _dev(**commands):
    return _bad({"address": 1, "commands": commands})


CONFIG_ERRORS = [
    # (config text, where, what)
    ('{\n  "devices": [\n    {"address": 1,}\n  ]\n}', "line 3 column 19", "invalid JSON"),
    ('# comment\n  // comment\n{"devices": 5}', "devices", "expected a list"),
    ('# comment\n{"devices":\n// comment\n  [}', "line 4 column 4", "invalid JSON"),
    ('{"devices": [], "extra": 1}', "extra", "unknown key"),
    (_bad({"address": 256}), "devices[0].address", "out of range"),
    ('{"devices": [{"address": 1}, {"address": 1}]}', "devices[1].address", "already used"),
    (_dev(setpoint={"id": 1, "kind": "wrod"}), "devices[0].commands.setpoint.kind", "'wrod' is not one of"),
    (_dev(setpoint={"kind": "send_word"}), "devices[0].commands.setpoint.id", "missing"),
    (_dev(a={"id": 1, "kind": "send_simple"}, b={"id": 1, "kind": "send_simple"}),
     "devices[0].commands.b.id", "already used"),
    (_dev(q={"id": 1, "kind": "ask_byte", "value": 256}), "devices[0].commands.q.value", "out of range"),
    (_dev(q={"id": 1, "kind": "ask_long", "value": -8388609}), "devices[0].commands.q.value", "out of range"),
    (_dev(q={"id": 1, "kind": "ask_data", "value": [0] * 125}), "devices[0].commands.q.value", "at most 31"),
    (_dev(q={"id": 1, "kind": "ask_data", "value": "x" * 32}), "devices[0].commands.q.value", "at most 31"),
    (_dev(q={"id": 1, "kind": "ask_word", "value": {"register": "r"}}),
     "devices[0].commands.q.value.register", "neither declared"),
    (_dev(q={"id": 1, "kind": "ask_word", "value": {"sine": {"period": 0, "amplitude": 1}}}),
     "devices[0].commands.q.value.sine.period", "greater than 0"),
    (_dev(c={"id": 1, "kind": "send_simple", "reply": "NAK"}), "devices[0].commands.c.reply", "not one of"),
    (_dev(c={"id": 1, "kind": "send_simple", "fault": {"slient": True}}),
     "devices[0].commands.c.fault.slient", "unknown key"),
    (_dev(c={"id": 1, "kind": "send_simple", "stream": "start"}), "devices[0].commands.c.stream", "no \"stream\""),
    (_dev(q={"id": 1, "kind": "ask_byte", "value": 1, "not_ready": {"ms": 5, "after": "nope"}}),
     "devices[0].commands.q.not_ready.after", "not a command"),
    (_bad({"address": 1, "stream": {"tag": 32}}), "devices[0].stream.tag", "out of range"),
    # Numbers beyond what the wire carries.
    (_dev(q={"id": 1, "kind": "ask_word", "value": {"sine": {"period": 1, "amplitude": 1e308, "offset": 1e308}}}),
     "devices[0].commands.q.value.sine", "does not fit an ask_word answer (0..65535)"),
    (_dev(q={"id": 1, "kind": "ask_byte", "value": {"sine": {"period": 1, "amplitude": 10, "offset": 250}}}),
     "devices[0].commands.q.value.sine", "a sine from 240 to 260 does not fit an ask_byte answer (0..255)"),
    (_dev(q={"id": 1, "kind": "ask_long", "value": {"ramp": {"period": 1, "min": -1, "max": 8388608}}}),
     "devices[0].commands.q.value.ramp", "does not fit an ask_long answer (-8388608..8388607)"),
    (_dev(q={"id": 1, "kind": "ask_data", "value": {"sine": {"period": 1, "amplitude": 70000}, "length": 2}}),
     "devices[0].commands.q.value.sine", "does not fit 2 bytes of ask_data (-32768..65535)"),
    (_dev(q={"id": 1, "kind": "ask_data", "value": {"count": {}, "length": 32}}),
     "devices[0].commands.q.value.length", "32 out of range (1..31)"),
    (_dev(q={"id": 1, "kind": "ask_word", "value": {"sine": {"period": 1e-320, "amplitude": 1}}}),
     "devices[0].commands.q.value.sine.period", "must be at least 0.001"),
    (_bad({"address": 1, "stream": {"values": {"sine": {"period": 1, "amplitude": 40000}}}}),
     "devices[0].stream.values.sine", "does not fit a 16-bit sample (-32768..65535)"),
    (_bad({"address": 1, "stream": {"rate": 1e-300}}), "devices[0].stream.rate", "must be at least 0.001"),
    (_bad({"address": 1, "registers": {"r": [0] * 32}}), "devices[0].registers.r", "at most 31"),
    (_dev(c={"id": 1, "kind": "send_simple", "busy_ms": 10 ** 400}), "devices[0].commands.c.busy_ms",
     "not a finite number"),
]


@pytest.mark.parametrize("text, where, what", CONFIG_ERRORS,
                         ids=[w + ":" + m.split()[0] for _, w, m in CONFIG_ERRORS])
def test_config_errors(tmp_path, capsys, text, where, what):
    path = tmp_path / "bus.json"
    path.write_text(text)
    assert cli.main(["emulate", "--config", str(path)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1, err
    assert err.startswith("pytavik emulate: error: %s: %s: " % (path, where)), err
    assert what in err


@pytest.mark.parametrize("text, what", [
    ('{"devices": ' + "[" * 100000 + "]" * 100000 + "}", "invalid JSON: nested too deeply"),
    ('{"devices": [{"address": NaN}]}', "invalid JSON: NaN is not a number JSON allows"),
    ('{"devices": [{"address": 1%s}]}' % ("0" * 5000), "invalid JSON: Exceeds the limit"),
], ids=["nested 100000 deep", "NaN", "5001 digits"])
def test_config_errors_of_the_whole_file(tmp_path, text, what):
    path = tmp_path / "bus.json"
    path.write_text(text)
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "emulate", "--config", str(path)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    err = proc.stderr.decode()
    assert proc.returncode == 2 and proc.stdout == b"", err
    assert err.count("\n") == 1 and err.startswith("pytavik emulate: error: %s: %s" % (path, what)), err


def test_a_recording_that_cannot_be_written_stops_and_the_bus_goes_on():
    emu = emulator.Emulator(record="/dev/full")
    emu.start()
    try:
        with Client(emu.path) as c:
            for _ in range(3):
                assert value(c.request(b"\x01\x10")) == b"\x2a"
        assert emu.poll() is None
        err = emu.stderr_text()    # written before the first answer went out
    finally:
        assert emu.stop() == 0
    assert ("pytavik emulate: cannot write the recording /dev/full: No space left on device; "
            "recording stopped, the bus goes on") in err.splitlines(), err
    assert err.count("recording stopped") == 1 and "Traceback" not in err


@pytest.mark.parametrize("args, what", [
    (["--config", "/nonexistent/bus.json"], "/nonexistent/bus.json: cannot read: No such file"),
    (["--record", "/nonexistent/dir/rec.txt"], "No such file or directory: /nonexistent/dir/rec.txt"),
    (["--link", "/nonexistent/dir/tty"], "No such file or directory: /nonexistent/dir/tty"),
    (["--lifeline", "99"], "--lifeline 99: Bad file descriptor"),
])
def test_errors_from_the_process(args, what):
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "emulate"] + args, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    err = proc.stderr.decode()
    assert proc.returncode == 2 and proc.stdout == b""
    assert err.count("\n") == 1 and "Traceback" not in err and what in err, err
    assert "/dev/" not in err   # the path given, not the terminal's


def test_example_config_loads():
    bus = config.load(os.path.join(ROOT, "examples", "bus.json"))
    assert len(bus.devices) >= 3


# The default bus, as documented in the README.
DEFAULT_BUS_CASES = [
    (b"\x01\x10", b"\x2a"),                       # status: byte 42
    (b"\x01\x12", b"\x34\x12"),                   # serial: word 4660
    (b"\x01\x14", b"\xc0\x1d\xfe"),               # offset: long -123456
    (b"\x01\x16", b"EMU-SENSOR-1"),               # name: data block
    (b"\x02\x21\x03", ACY),                       # mode := 3
    (b"\x02\x30", b"\x03"),                       # ... read back
    (b"\x02\x22\x10\x27", ACK),                   # setpoint := 10000
    (b"\x02\x31", b"\x10\x27"),
    (b"\x02\x03abc", ACK),                        # a 3-byte data block
    (b"\x02\x32", b"abc"),
    (b"\x02\x20", ACK),                           # reset
    (b"\x02\x24", ACW),                           # locked: always busy
    (b"\x02\x33", NOD),                           # result before any measurement
    (b"\x02\x25", ACK),                           # measure
    (b"\x02\x33", NOD),                           # not ready for 300 ms
    (b"\x02\x77", ACN),                           # no such command
    (b"\x04\x10", None),                          # no device at 4
    (b"\x02\x23", ACK),                           # move: busy for 2 s
    (b"\x02\x20", ACW),
    (b"\x03\x42\x02", ACK),                       # streamer: burst of 2 frames
]


def test_default_bus():
    with emulator.running() as path, Client(path) as c:
        for payload, expected in DEFAULT_BUS_CASES:
            assert value(c.request(payload, first_timeout=0.3 if expected is None else 2.0)) == expected, payload
        frames = c.read_frames(2)
        assert len(frames) == 2
        from test_emulator_stream import StreamFrame
        for f in map(StreamFrame, frames):
            assert f.ok and f.tag == 5 and len(f.samples) == 8
            assert all(1000 <= s <= 3000 for s in f.samples)
        counts = [value(c.request(b"\x01\x11")) for _ in range(2)]
        assert counts[1][0] == (counts[0][0] + 1) % 256
        temp = int.from_bytes(value(c.request(b"\x01\x13")), "little")
        assert 200 <= temp <= 300
        pos = int.from_bytes(value(c.request(b"\x01\x15")), "little", signed=True)
        assert -100000 <= pos <= 100000
