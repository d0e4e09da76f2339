"""The emulator's adapter pulled out and plugged back: Emulator.unplug() and
plug(), and the signals (SIGUSR1, SIGUSR2) of the emulator process."""

import os
import select
import signal
import subprocess
import sys

import pytest

from test_emulator_helpers import Client, value

import pytavik_tools
from pytavik_tools import emulator

ENV = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(pytavik_tools.__file__)))
           + os.pathsep + os.environ.get("PYTHONPATH", ""))

# Device 1 of the default bus answers byte query 0x10 with 42.
STATUS = b"\x01\x10"


def hung_up(fd):
    """The terminal behind fd has gone: poll says hang-up, a read ends."""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    events = dict(poller.poll(5000)).get(fd, 0)
    if not events & select.POLLHUP:
        return False
    try:
        return os.read(fd, 16) == b""
    except OSError:
        return True


def emulator_fds(emu):
    return sorted(os.listdir("/proc/%d/fd" % emu.pid))


def test_unplug_and_plug_back(tmp_path):
    link = str(tmp_path / "ttyBUS")
    with emulator.Emulator(link=link) as emu:
        first = emu.path
        with Client(link) as host:
            assert value(host.request(STATUS)) == b"\x2a"
            emu.unplug()
            # The host's descriptor hangs up, the link is gone, as when a USB
            # adapter is pulled out; opening the link again finds nothing.
            assert hung_up(host.fd)
            assert not os.path.lexists(link)
            with pytest.raises(FileNotFoundError):
                Client(link)
            second = emu.plug()
        # A new terminal behind the same link (the old one is still held
        # open above, so it cannot have the same name), answering as before.
        assert emu.path == second != first
        assert os.readlink(link) == second
        with Client(link) as host:
            assert value(host.request(STATUS)) == b"\x2a"


def test_repeated_requests_and_many_cycles(tmp_path):
    link = str(tmp_path / "ttyBUS")
    with emulator.Emulator(link=link) as emu:
        fds = emulator_fds(emu)
        path = emu.path
        assert emu.plug() == path               # plugged already: nothing changes
        emu.unplug()
        emu.unplug()                            # out already: nothing changes
        assert emu.plug() == emu.path
        for _ in range(20):
            emu.replug()
        assert emulator_fds(emu) == fds           # each terminal was closed
        with Client(link) as host:
            assert value(host.request(STATUS)) == b"\x2a"


def test_stops_while_unplugged(tmp_path):
    link = str(tmp_path / "ttyBUS")
    emu = emulator.Emulator(link=link)
    emu.start()
    emu.unplug()
    assert emu.stop() == 0
    assert not os.path.lexists(link)


def test_signals_of_the_process(tmp_path):
    """The command line's own interface: each signal answered by a line on stdout."""
    link = str(tmp_path / "ttyBUS")
    proc = subprocess.Popen([sys.executable, "-m", "pytavik_tools", "emulate", "--link", link],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, universal_newlines=True)
    try:
        first = proc.stdout.readline().strip()
        proc.send_signal(signal.SIGUSR1)
        assert proc.stdout.readline() == "unplugged\n"
        assert not os.path.lexists(link)
        proc.send_signal(signal.SIGUSR2)
        second = proc.stdout.readline().strip()
        assert second.startswith("/dev/") and os.readlink(link) == second
        with Client(link) as host:
            assert value(host.request(STATUS)) == b"\x2a"
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out) == (0, "")
    assert "error" not in err and "Traceback" not in err
    assert first.startswith("/dev/")


def test_a_stopped_emulator_cannot_be_unplugged():
    emu = emulator.Emulator()
    with pytest.raises(emulator.EmulatorError, match="not running"):
        emu.unplug()
