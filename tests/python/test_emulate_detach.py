"""``pytavik emulate --detach``: the command returns once the emulated bus
is there, so that the next command of a shell script finds it; it prints
the emulator's process id and lets go of the caller's output."""

import os
import signal
import subprocess
import sys
import time

import pytest

from parts import proc_stat

import pytavik

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ENV = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))


def pytavik_cli(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "pytavik_tools"] + list(args), env=ENV, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)


def alive(pid):
    try:
        return proc_stat(pid)[0] != "Z"
    except OSError:
        return False


def stop(pid, link):
    """SIGTERM, then wait until the process and its link are gone."""
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 60
    while (alive(pid) or os.path.lexists(link)) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not alive(pid) and not os.path.lexists(link)


@pytest.mark.timeout(1200)
def test_the_bus_is_there_when_the_command_returns_20_times_of_20(tmp_path):
    for n in range(20):
        link = str(tmp_path / ("bus%d" % n))
        started = pytavik_cli("emulate", "--link", link, "--detach")
        assert started.returncode == 0, started.stderr
        pid = int(started.stdout)
        try:
            # At once, from here: sooner than a next command of a script could.
            with pytavik.RS485(link, 115, timeout=2.0) as bus:   # the window is not what is tested
                assert bus.askByte(1, 0x10) == 42, n
        finally:
            stop(pid, link)


def test_it_prints_its_process_id_and_runs_in_a_session_of_its_own(tmp_path):
    link = str(tmp_path / "bus")
    started = pytavik_cli("emulate", "--link", link, "--detach", "--tap", str(tmp_path / "tap"))
    assert started.returncode == 0, started.stderr
    pid = int(started.stdout)
    try:
        assert started.stdout == "%d\n" % pid
        first = started.stderr.splitlines()[0]
        assert first == "pytavik emulate: 3 devices on %s (in the background: kill %d stops it)" % (link, pid)
        assert started.stderr.splitlines()[-1].startswith("try: pytavik ask ")
        assert os.getsid(pid) == pid and os.path.realpath(link).startswith("/dev/pts/")
        assert os.path.realpath(str(tmp_path / "tap")).startswith("/dev/pts/")
    finally:
        stop(pid, link)


@pytest.mark.parametrize("args, status, message", [
    (["--config", "/nonexistent/bus.json"], 2, "/nonexistent/bus.json"),
    (["--link", "/nonexistent/folder/bus"], 2, "/nonexistent/folder/bus"),
    (["--lifeline", "0"], 2, "--detach and --lifeline exclude each other"),
])
def test_an_emulator_that_cannot_start_says_why_and_leaves_nothing(args, status, message):
    started = pytavik_cli("emulate", "--detach", *args)
    assert (started.returncode, started.stdout) == (status, "")
    assert message in started.stderr and "Traceback" not in started.stderr
