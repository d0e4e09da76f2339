"""Every call gets its own answer through third-party serial device servers in
their default TCP configuration (Nagle's algorithm on, as most are run):
Debian's ser2net, raw (socket://) and RFC 2217 (rfc2217://), configured as the
README shows, and pyserial's RFC 2217 PortManager, each in front of the
emulator.  The emulator's counter answers call i with i, so a wrong answer
cannot hide; its fault options make some answers late, so that the late-reply
guard is at work between the checked calls."""
import statistics
import time

import pytest

import pytavik
from parts import realtime
from portmanager import PortManagerServer
from pytavik_tools.emulator import Emulator
from ser2net import SER2NET, Ser2net

pytestmark = pytest.mark.skipif(not SER2NET, reason="ser2net is not installed (bash dev.sh setup installs it)")

SERVERS = {
    "ser2net raw": lambda path: Ser2net(path, "socket"),
    "ser2net rfc2217": lambda path: Ser2net(path, "rfc2217"),
    "pyserial PortManager": PortManagerServer,
}

CALLS = 2000
# The window of a network line when none is given.
NETWORK_WINDOW = 0.1
# A median per call far above what a call takes on a loopback (well under a
# millisecond) and far below what a server's delayed acknowledgement costs
# (some 40 ms a call): room for a loaded machine.
MEDIAN_BOUND = 0.010
# What a device sends after its reply, as a stale frame: the word 0xBEEF.
STALE = "01 10 ef be 07 c0"


def counter_bus(fault=None):
    command = {"id": 0x10, "kind": "ask_word", "value": {"count": {"start": 0, "step": 1}}}
    if fault:
        command["fault"] = fault
    return {"devices": [{"address": 1, "name": "counter", "commands": {"n": command}}]}


def late_every(n, window):
    """Every n-th answer late: nine ENDs at once (longer than any frame of
    the counter, so they are the first piece whole), then after 1.2 windows
    the frame: the call ends in silence, and the answer arrives while the next
    call waits for a quiet line."""
    return {"leading_end": 9, "split": {"pieces": 2, "gap_ms": 1200 * window}, "every": n}


class Served:
    """The emulator with bus and one of the servers in front of it; both get
    a real-time priority where the test may give it."""

    def __init__(self, server, bus):
        self.emulator = Emulator(bus)
        self.emulator.start()
        try:
            self.server = SERVERS[server](self.emulator.path)
        except BaseException:
            self.emulator.stop()
            raise
        self.url = self.server.url
        self.realtime = realtime(self.emulator.pid) and realtime(self.server.proc.pid)

    def close(self):
        try:
            self.server.stop()
        finally:
            self.emulator.stop()


@pytest.fixture
def served():
    made = []

    def start(server, bus):
        made.append(Served(server, bus))
        return made[-1]

    yield start
    for s in made:
        s.close()


def count_calls(link, calls, own):
    """Reads the counter calls times: the wrong answers (call, answer), the
    late ones among them, how many calls heard nothing (DSC) and the median
    time a call took.  own[i] records whether call i got its own answer.

    A wrong answer is late when it is the answer of an earlier call that
    heard nothing of its own, nor did any call since (silence, or another
    late answer): the device's side fell behind the window, as it may on a
    machine loaded far beyond its cores (the terminal's kernel worker, the
    loopback), which no client can tell from a wrong device.  Any other
    wrong answer is the client's fault."""
    wrong, late, silent, times = [], [], 0, []
    for _ in range(calls):
        i = link.sentCount     # every request reaches the counter, which answers it
        started = time.perf_counter()
        try:
            value = link.askWord(1, 0x10)
            own[i] = value == i
            if value != i:
                if value < i and all(own.get(k) is False for k in range(value, i)):
                    late.append((i, value))
                else:
                    wrong.append((i, value))
        except pytavik.ErrSignal as e:
            assert str(e) == "DSC", "call %d: %r" % (i, e)
            own[i] = False
            silent += 1
        times.append(time.perf_counter() - started)
    return wrong, late, silent, statistics.median(times)


@pytest.mark.parametrize("server", list(SERVERS))
@pytest.mark.parametrize("window, match, late", [
    (0.010, False, 20),
    (0.020, True, 20),
    (None, False, 100),
], ids=["10ms", "20ms-matchReply", "default"])
def test_every_answer_is_its_own(served, server, window, match, late):
    """2,000 calls, every late-th answer late.  No answer may be another
    call's but a late one (see count_calls); a run with any is tried again,
    up to three runs, and in every run they must stay fewer than half the
    answers made late: a client that takes a late answer for the next one
    does so at each of them, and through a server that it keeps waiting for
    its delayed acknowledgement, at nearly every call."""
    link_window = window or NETWORK_WINDOW
    bus = served(server, counter_bus(late_every(late, link_window)))
    if link_window < 0.05 and not bus.realtime:
        pytest.skip("no real-time priority for the emulator and the server here: on a loaded machine "
                    "they can fall more than two windows of 10 ms behind")
    options = {"matchReply": match}
    if window is not None:
        options["timeout"] = window
    own = {}
    with pytavik.RS485(bus.url, 115, **options) as link:
        assert link.timeout == link_window
        for _ in range(3):
            wrong, late_answers, silent, median = count_calls(link, CALLS, own)
            assert wrong == [], "answers of other calls (call, answer): %s" % wrong[:10]
            assert len(late_answers) < CALLS // late // 2, "late answers taken (call, answer): %s" % (
                late_answers[:10],)
            if not late_answers:
                break
    # Late answers came late, and the guard had work to do (a loaded machine
    # may hold the first piece back until the second is near).
    assert silent >= CALLS // late // 10
    assert median < MEDIAN_BOUND, "median %.2f ms a call" % (median * 1000)


def queues(port):
    """What the connection to 127.0.0.1:port holds, from /proc/net/tcp: the
    server's output not yet acknowledged (unsent, or on its way) and our
    input not yet read."""
    want = ":%04X" % port
    held = unread = 0
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[3] != "01":        # established
                continue
            tx, rx = (int(n, 16) for n in fields[4].split(":"))
            if fields[1].endswith(want):
                held += tx
            elif fields[2].endswith(want):
                unread += rx
    return held, unread


@pytest.mark.parametrize("server", list(SERVERS))
def test_what_follows_a_reply_is_not_the_next_answer(served, server):
    """A device that sends a stale frame 5 ms after each reply.  The next
    request goes out once the frame has reached us, and the frame is then
    stale input, never that request's answer.  A server with Nagle's
    algorithm holds the frame until the reply before it is acknowledged, and
    a delayed acknowledgement comes 40 ms late: what the server sends must
    not wait there for 30 ms."""
    fault = {"trailing": STALE, "split": {"pieces": 2, "gap_ms": 5}}
    bus = served(server, counter_bus(fault))
    port = int(bus.url.rsplit(":", 1)[1])
    with pytavik.RS485(bus.url, 115, timeout=0.5) as link:
        for i in range(50):
            assert link.askWord(1, 0x10) == i
            # Wait for the stale frame: the device's side may be slow on a
            # loaded machine, the server must not be.  Nothing at all for a
            # while: the call took it with the reply (it was slower still).
            quiet_until = time.monotonic() + 0.2
            held_since = None
            while True:
                held, unread = queues(port)
                now = time.monotonic()
                if unread >= len(bytes.fromhex(STALE)):
                    break
                if held:
                    held_since = held_since or now
                    assert now - held_since < 0.030, "the server held its output back"
                    quiet_until = now + 0.2
                else:
                    held_since = None
                    if now > quiet_until:
                        break
                time.sleep(0.0005)
