"""What the emulator holds: a bus that fails to open half-way leaves nothing
open, close() releases all, and an idle emulator sleeps, whatever its
terminal, its network client or its lifeline have done."""

import os
import socket
import subprocess
import sys
import time

import pytest

from frames import slip
from parts import open_fds, proc_stat
from test_emulator_helpers import Client, value

import pytavik_tools
from pytavik_tools import emulator
from pytavik_tools.emulator import config, server, tcp_front

ENV = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(pytavik_tools.__file__)))
           + os.pathsep + os.environ.get("PYTHONPATH", ""))

# Device 1 of the default bus answers byte query 0x10 with 42.
STATUS = b"\x01\x10"


def _bus():
    return config.parse('{"devices": [{"address": 1, "name": "d", "commands": '
                        '{"status": {"id": 16, "kind": "ask_byte", "value": 42}}}]}')


def _taken_port():
    """A listening socket on 127.0.0.1: its port cannot be had."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    return sock


@pytest.mark.parametrize("blocked", ["link", "tap", "tcp"])
def test_a_bus_that_fails_to_open_half_way_leaves_nothing_open(tmp_path, blocked):
    """Each step opens descriptors (the recording, the terminal, the tap, the
    wake-up pipe, the selector, the listener): a later step failing closes
    those of the earlier ones, and removes the links made."""
    link, tap = tmp_path / "ttyBUS", tmp_path / "ttyTAP"
    if blocked in ("link", "tap"):
        (tmp_path / ("ttyBUS" if blocked == "link" else "ttyTAP")).write_text("not a link")
    taken = _taken_port()
    try:
        before = open_fds()
        srv = server.Server(_bus(), record=str(tmp_path / "rec.txt"), link=str(link), tap=str(tap))
        with pytest.raises(OSError):
            srv.open()
            front = tcp_front.TcpFront(srv, "127.0.0.1:%d" % taken.getsockname()[1])
            try:
                front.open()
            finally:
                srv.close()
        assert open_fds() == before
    finally:
        taken.close()
    assert not os.path.islink(link) and not os.path.islink(tap)


def test_close_releases_all_after_serving_unplugs_and_clients(tmp_path):
    link, tap = tmp_path / "ttyBUS", tmp_path / "ttyTAP"
    before = open_fds()
    srv = server.Server(_bus(), link=str(link), tap=str(tap))
    srv.open()
    front = tcp_front.TcpFront(srv, "127.0.0.1:0")
    front.open()
    try:
        client = socket.create_connection(("127.0.0.1", front.port), timeout=5)
        # one turn of the loop takes the client in, then the loop ends
        srv.watch(client.fileno(), server.EVENT_WRITE, lambda _events: srv.stop())
        srv.serve()
        srv.unwatch(client.fileno())
        assert front.conn is not None
        srv.unplug()
        front.unplugged()
        front.plugged(srv.plug())
        client.close()
    finally:
        front.close()
        srv.close()
    assert open_fds() == before
    assert not os.path.lexists(link) and not os.path.lexists(tap)


def _cpu_seconds(pid):
    """User and system time of process pid so far."""
    fields = proc_stat(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _closed_terminal(emu):
    with Client(emu.path) as host:
        assert value(host.request(STATUS)) == b"\x2a"


def _unplugged(emu):
    _closed_terminal(emu)
    emu.unplug()


def _client_gone(emu):
    host, port = emu.path.split("//", 1)[1].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as sock:
        sock.sendall(slip(STATUS))
        assert sock.recv(16)


@pytest.mark.parametrize("leave, tcp", [
    (_closed_terminal, None),
    (_unplugged, None),
    (_client_gone, "127.0.0.1:0"),
])
def test_an_idle_emulator_sleeps(leave, tcp):
    """A descriptor the loop keeps watching after its far end has gone (the
    host's side of the terminal closed, the terminal pulled out, a client
    that left) would wake it at once, again and again: it would spin."""
    with emulator.Emulator(tcp=tcp) as emu:
        leave(emu)
        time.sleep(0.2)
        start = _cpu_seconds(emu.pid)
        time.sleep(3.0)
        busy = _cpu_seconds(emu.pid) - start
    # Asleep, it uses none; spinning, it gets a share of a core even on a
    # machine loaded many times over.
    assert busy < 0.2, "the emulator used %.2f s of CPU in 3 s of idleness" % busy


@pytest.mark.parametrize("lifeline", ["/dev/null", "file"])
def test_a_lifeline_that_is_no_pipe_has_ended_at_once(tmp_path, lifeline):
    """/dev/null and a file are always at hand to read: their end has come."""
    path = tmp_path / "lifeline"
    path.write_bytes(b"not a pipe\n")
    with open(lifeline if lifeline == "/dev/null" else path, "rb") as stdin:
        proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "emulate", "--lifeline", "0",
                               "--verbose"], stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=ENV, timeout=60)
    err = proc.stderr.decode()
    assert proc.returncode == 0 and "lifeline closed" in err and "Traceback" not in err, err
