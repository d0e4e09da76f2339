"""``pytavik poll`` as a service: SIGHUP reads the points file again in the
same process, and systemd's notify protocol over a socket the test listens
on: READY, RELOADING, the watchdog's pings (which stop when a worker is
stuck), STOPPING."""

import os
import signal
import socket
import threading
import time
import uuid

import pytest

import pytavik
from pytavik_tools import emulator
from pytavik_tools.poll import Poller, loads
from pytavik_tools.poll import worker as worker_module
from pytavik_tools.poll.service import Notifier, serve
from polling import BUS, ENV, GENEROUS_WINDOW, jsonl, lines_of, points_file, start, stop, wait_for


class NotifySocket:
    """A datagram socket where the service manager would listen: an abstract
    name (``@...``) or a path."""

    def __init__(self, path=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        name = path or "\0pytavik-test-%s" % uuid.uuid4().hex
        self.sock.bind(name)
        self.name = "@" + name[1:] if name.startswith("\0") else name
        self.got = []

    def receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            self.got.append(self.sock.recv(4096).decode("utf-8"))
        except socket.timeout:
            return None
        return self.got[-1]

    def wait_for(self, field, timeout=60.0):
        """Messages until one holding the line ``field``; returns them."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "no %s in %r" % (field, self.got)
            message = self.receive(left)
            if message is not None:
                seen.append(message)
                if field in message.split("\n"):
                    return seen

    def close(self):
        self.sock.close()


@pytest.fixture
def notify():
    s = NotifySocket()
    yield s
    s.close()


BEFORE = """\
[[device]]
name = "sensor"
address = 1
point = [
  { name = "counter", command = 0x11, kind = "byte", every = 0.05 },
  { name = "serial", command = 0x12, kind = "word", every = 0.05 },
]
"""
AFTER = BEFORE.replace('{ name = "counter", command = 0x11, kind = "byte", every = 0.05 }',
                       '{ name = "ticks", command = 0x18, kind = "word", every = 0.05 }')


def test_sighup_reads_the_file_again_and_systemd_hears_of_it(tmp_path, notify):
    emu = emulator.Emulator(BUS, tcp="127.0.0.1:0", verbose=True)
    url = emu.start()
    try:
        path = points_file(tmp_path / "points.toml", BEFORE, url, timeout=GENEROUS_WINDOW)
        out = tmp_path / "r.jsonl"
        env = dict(ENV, NOTIFY_SOCKET=notify.name, WATCHDOG_USEC="400000")
        proc = start(path, "--jsonl", out, env=env)
        try:
            ready = notify.wait_for("READY=1")[-1]
            assert "STATUS=polling 1 bus, 1 device, 2 points, 40 reads/s" in ready.split("\n")
            notify.wait_for("WATCHDOG=1")
            notify.wait_for("WATCHDOG=1")
            lines_of(out, 10)

            # A point removed, a point added, the bus as it was.
            points_file(tmp_path / "points.toml", AFTER, url, timeout=GENEROUS_WINDOW)
            proc.send_signal(signal.SIGHUP)
            seen = notify.wait_for("READY=1")
            assert any(m.startswith("RELOADING=1\nMONOTONIC_USEC=") for m in seen), seen
            wait_for(lambda: any(r["point"] == "ticks" for r in jsonl(out)), what="the new point's readings")

            # A file that fails its checks keeps the points that run.
            points_file(tmp_path / "points.toml", AFTER.replace("every", "evry", 1), url, timeout=GENEROUS_WINDOW)
            proc.send_signal(signal.SIGHUP)
            notify.wait_for("READY=1")
            count = len(jsonl(out))
            lines_of(out, count + 10)
            notify.wait_for("WATCHDOG=1")
        finally:
            code, _, err = stop(proc, signal.SIGTERM)
        assert notify.wait_for("STOPPING=1", timeout=5)
        log = emu.stderr_text()
    finally:
        emu.stop()
    assert code == 143, err
    # One connection to the server all along: the bus kept its port open.
    assert log.count(" connected") == 1, log
    said = [line for line in err.splitlines() if "reload" in line]
    assert said == ["pytavik poll: reloaded %s: bus main: 2 points, port kept open" % path,
                    "pytavik poll: reload: %s:10: unknown key 'evry' in [[device.point]] (did you mean 'every'?); "
                    "still polling the points read before" % path], err
    readings = jsonl(out)
    first_new = next(i for i, r in enumerate(readings) if r["point"] == "ticks")
    assert {r["point"] for r in readings[:first_new]} == {"counter", "serial"}
    assert {r["point"] for r in readings[first_new:]} == {"ticks", "serial"}
    assert {r["status"] for r in readings} == {"ok"}


def test_reload_closes_what_changed_and_opens_what_is_new():
    """Three buses: one kept as it was, one whose port changes, one removed
    and another added; each reading names the bus it came from."""
    one = '[[bus]]\nname = "%s"\nport = "%s"\ntimeout = %s\n'
    device = '[[device]]\nname = "%s"\nbus = "%s"\naddress = 1\npoint = [{ name = "serial", command = 0x12, ' \
             'kind = "word", every = 0.05 }]\n'

    def text(buses):
        return "".join(one % (name, port, GENEROUS_WINDOW) + device % ("d-" + name, name) for name, port in buses)

    with emulator.running(BUS) as a, emulator.running(BUS) as b, emulator.running(BUS) as c:
        got = []
        poller = Poller(loads(text([("kept", a), ("moved", b), ("gone", c)])), on_reading=got.append)
        with pytest.raises(RuntimeError):
            poller.reload(poller.points)                  # not running yet
        poller.start()
        try:
            wait_for(lambda: {r.bus for r in got} == {"kept", "moved", "gone"}, what="readings of every bus")
            kept = poller.workers[0]
            changes = poller.reload(loads(text([("kept", a), ("moved", c), ("new", b)])))
            reloaded = time.time()
            assert changes == ["bus moved: changed, opening %s again" % c, "bus new: new, opening %s" % b,
                               "bus gone: closed"]
            assert poller.workers[0] is kept and kept.link is not None     # untouched, its port open
            seen = len(got)
            wait_for(lambda: {r.bus for r in got[seen:]} >= {"kept", "moved", "new"}, what="readings after")
        finally:
            poller.stop()
        summary = poller.join()
    assert max(r.time for r in got if r.bus == "gone") < reloaded
    # The ports passed from one bus to another without a failure.
    assert {(r.status, r.value) for r in got} == {("ok", 4660)}
    assert set(summary.reconnections) == {"kept", "moved", "gone", "new"}


class Wedging:
    """pytavik as the poller uses it, with one fault put in: once ``wedge`` is
    set, a word read blocks until ``release`` is, as a worker stuck in a
    call would.  Nothing in the real link blocks like this: the stand-in is
    only how a stuck worker is made."""

    def __init__(self):
        self.wedge, self.release, self.stuck = threading.Event(), threading.Event(), threading.Event()
        self.ErrSignal, self.ErrFatal, self.ErrDisconnected = pytavik.ErrSignal, pytavik.ErrFatal, \
            pytavik.ErrDisconnected
        self.signals, self.RS485Mode = pytavik.signals, pytavik.RS485Mode
        wedging = self

        class RS485:
            def __init__(self, *args, **options):
                object.__setattr__(self, "link", pytavik.RS485(*args, **options))

            def __getattr__(self, name):
                return getattr(self.link, name)

            def __setattr__(self, name, value):
                setattr(self.link, name, value)

            def askWord(self, address, command):
                if wedging.wedge.is_set():
                    wedging.stuck.set()
                    wedging.release.wait(60)
                return self.link.askWord(address, command)

            askByte = property(lambda self: self.link.askByte)
            askLong = property(lambda self: self.link.askLong)
            askData = property(lambda self: self.link.askData)

        self.RS485 = RS485


def test_a_stuck_worker_stops_the_watchdogs_pings(monkeypatch, tmp_path):
    monkeypatch.setattr(worker_module, "WEDGED", 0.5)
    monkeypatch.setattr(worker_module, "QUIET", 0.01)
    wedging = Wedging()
    listener = NotifySocket(str(tmp_path / "notify"))
    with emulator.running(BUS) as bus:
        # A window of 20 ms: a read counts as stuck after 0.5 s, 100 windows and
        # the waits for a quiet line: 3.3 s.  (The device answering late on a
        # loaded machine changes nothing here.)
        points = loads('[[bus]]\nport = "%s"\ntimeout = 0.02\n%s' % (bus, BEFORE.replace("0x11, kind = \"byte\"",
                                                                                       "0x18, kind = \"word\"")))
        poller = Poller(points, module=wedging)
        notifier = Notifier({"NOTIFY_SOCKET": listener.name, "WATCHDOG_USEC": "200000"})
        said = []
        ended = []
        runner = threading.Thread(target=lambda: ended.append(serve(poller, "points.toml", say=said.append,
                                                                    notifier=notifier)))
        runner.start()
        try:
            listener.wait_for("READY=1")
            listener.wait_for("WATCHDOG=1")
            wedging.wedge.set()
            assert wedging.stuck.wait(60)
            stuck = time.monotonic()
            # The pings go on for as long as a read may take, then stop.
            while listener.receive(2.0) is not None:
                assert time.monotonic() - stuck < 60, "the pings go on"
            assert time.monotonic() - stuck > poller.workers[0].stuck_after
            wedging.wedge.clear()
            wedging.release.set()
            listener.wait_for("WATCHDOG=1")
        finally:
            wedging.release.set()
            poller.stop()
            runner.join(60)
        assert listener.wait_for("STOPPING=1", timeout=5)
    listener.close()
    assert ended and ended[0].reads > 0 and said == []


@pytest.mark.parametrize("environ, address, watchdog", [
    ({}, None, None),
    ({"NOTIFY_SOCKET": "/run/systemd/notify"}, "/run/systemd/notify", None),
    ({"NOTIFY_SOCKET": "@name", "WATCHDOG_USEC": "30000000"}, "\0name", 15.0),
    ({"NOTIFY_SOCKET": "@name", "WATCHDOG_USEC": "30000000", "WATCHDOG_PID": "1"}, "\0name", None),
    ({"NOTIFY_SOCKET": "@name", "WATCHDOG_USEC": "30000000", "WATCHDOG_PID": str(os.getpid())}, "\0name", 15.0),
    ({"NOTIFY_SOCKET": "@n", "WATCHDOG_USEC": "0"}, "\0n", None),
    ({"NOTIFY_SOCKET": "@n", "WATCHDOG_USEC": "soon"}, "\0n", None),
    ({"NOTIFY_SOCKET": "relative/path"}, None, None),
    ({"NOTIFY_SOCKET": "@"}, None, None),
], ids=["none", "path", "abstract", "another process pings", "this process pings", "no pings", "pings garbled",
        "relative", "empty abstract"])
def test_the_notify_variables(environ, address, watchdog):
    n = Notifier(environ)
    assert (n.address, n.watchdog, n.active) == (address, watchdog, address is not None)
    if address is None:
        assert n.send("READY=1") is False


def test_a_notify_socket_that_is_not_there_is_told_once(tmp_path):
    n = Notifier({"NOTIFY_SOCKET": str(tmp_path / "gone")})
    assert not n.send("READY=1") and not n.send("WATCHDOG=1")
    assert n.error == "%s: No such file or directory" % (tmp_path / "gone")
