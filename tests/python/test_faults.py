"""Faults at the boundary: a line that hangs up before, during or after a
reply, a device file that goes away, a line that never stops talking, a
device that never reads.  Each ends in the documented exception, never a
crash or a hang; the object stays usable or can be closed, the terminal's
settings come back, and no descriptor is left open."""
import errno
import os
import termios
import time

import pytest

import pytavik
from conftest import GENEROUS, Babbler, ScriptedPeer, Terminal, data_reply, open_fds, signal_reply, slip
from pytavik_tools.emulator import Emulator

# What a busy machine may add to a bounded wait.
SLACK = 5.0
# How a hung-up pseudo-terminal shows: end of file, or an input/output error
# while the hang-up is under way.
HUNG_UP = ("Unexpected end of file", os.strerror(errno.EIO))


def check_hung_up(error, path):
    """A hung-up line is a device that went away: ErrDisconnected, which
    handlers of ErrFatal catch too."""
    assert type(error) is pytavik.ErrDisconnected, repr(error)
    assert isinstance(error, pytavik.ErrFatal)
    assert str(error) in HUNG_UP
    assert error.errno in (None, errno.EIO)
    assert error.filename == path


def check_calls_hung_up(path, calls, within=SLACK):
    """Each call raises as for a hung-up line, within the time given."""
    for call in calls:
        error, took = timed(call)
        check_hung_up(error, path)
        assert took < within


def timed(call):
    """Runs call; returns (its result or exception, seconds taken)."""
    start = time.monotonic()
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 - the tests judge it
        # Without its traceback, which holds the link: a test that drops
        # the link must drop the last reference to it.
        result = e.with_traceback(None)
    return result, time.monotonic() - start


def close(link):
    link.close()
    assert link.closed
    error, _ = timed(lambda: link.askByte(1, 0x10))
    assert type(error) is pytavik.ErrFatal and str(error) == "Port is closed"


@pytest.fixture
def device():
    """A scripted device of the test's own."""
    p = ScriptedPeer()
    yield p
    p.close()


@pytest.fixture
def unpluggable():
    """A scripted device whose hang-up hangs up the line."""
    p = ScriptedPeer(can_hang_up=True)
    yield p
    p.close()


# ----------------------------------------------------------------- hang-up

HANG_UPS = {
    # The device's side closes as the request arrives.
    "before the reply": ["x"],
    # ... a little later, while the call waits for the reply.
    "while waiting": [20, "x"],
    # ... after part of the reply.
    "during the reply": [b"\x00\x00\x2a", 5, "x"],
}


@pytest.mark.parametrize("how", ["close", "drop"])
@pytest.mark.parametrize("when", list(HANG_UPS))
def test_hang_up_in_an_exchange(unpluggable, when, how):
    peer = unpluggable
    fds = open_fds()
    link = pytavik.RS485(peer.path, 115, timeout=GENEROUS)
    peer.answer_pieces(HANG_UPS[when])
    error, took = timed(lambda: link.askByte(1, 0x10))
    check_hung_up(error, peer.path)
    assert took < 25 * GENEROUS + SLACK
    assert peer.request() == slip(b"\x01\x10")
    # Every later call says so again, at once.
    check_calls_hung_up(peer.path, (lambda: link.askByte(1, 0x10), lambda: link.readData(0),
                                    lambda: link.readData(0.2)))
    if how == "close":
        close(link)
    del link  # dropped: destroyed at once, or at the next collection
    assert open_fds() == fds


@pytest.mark.parametrize("how", ["close", "drop"])
def test_hang_up_after_a_reply(unpluggable, how):
    peer = unpluggable
    fds = open_fds()
    link = pytavik.RS485(peer.path, 115, timeout=GENEROUS)
    peer.answer(data_reply(b"\x2a"))
    assert link.askByte(1, 0x10) == 0x2A
    peer.request()
    peer.hang_up()
    check_calls_hung_up(peer.path, (lambda: link.sendSimpleCommand(2, 0x20), lambda: link.askData(1, 0x16),
                                    lambda: link.readData(0.2)))
    if how == "close":
        close(link)
    del link  # dropped: destroyed at once, or at the next collection
    assert open_fds() == fds


def test_emulator_unplugged_mid_session():
    """The emulator's hangup fault: it closes the terminal and exits as a
    request arrives, like an adapter pulled out."""
    config = {"devices": [{"address": 1, "commands": {
        "status": {"id": 0x10, "kind": "ask_byte", "value": 42},
        "unplug": {"id": 0x20, "kind": "send_simple", "fault": {"hangup": True}}}}]}
    fds = open_fds()
    emulator = Emulator(config)
    path = emulator.start()
    try:
        link = pytavik.RS485(path, 115, timeout=GENEROUS)
        assert link.askByte(1, 0x10) == 42
        error, took = timed(lambda: link.sendSimpleCommand(1, 0x20))
        check_hung_up(error, path)
        assert took < 25 * GENEROUS + SLACK
        check_hung_up(timed(lambda: link.askByte(1, 0x10))[0], path)
        link.close()
    finally:
        assert emulator.stop() == 0  # it ended by itself, with status 0
    assert open_fds() == fds


# ------------------------------------------------------- device file gone

class Watcher:
    """The test's own descriptor on a terminal, to read its settings."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def settings(self):
        return termios.tcgetattr(self.fd)

    def close(self):
        os.close(self.fd)


def test_device_link_removed_while_open(tmp_path):
    """The port's path goes (a udev symlink removed, say): the open port
    goes on working, and closes as usual; opening by the path fails."""
    link_path = str(tmp_path / "ttyBUS")
    fds = open_fds()
    emulator = Emulator(link=link_path)
    path = emulator.start()
    watcher = Watcher(path)
    try:
        before = watcher.settings()
        link = pytavik.RS485(link_path, 115, timeout=GENEROUS)
        assert link.askByte(1, 0x10) == 42
        os.unlink(link_path)
        assert link.askByte(1, 0x10) == 42
        assert link.askData(1, 0x16) == b"EMU-SENSOR-1"
        link.close()
        assert watcher.settings() == before
        with pytest.raises(pytavik.ErrFatal) as info:
            pytavik.RS485(link_path, 115)
        assert (info.value.errno, info.value.filename) == (errno.ENOENT, link_path)
    finally:
        watcher.close()
        assert emulator.stop() == 0
    assert open_fds() == fds


@pytest.mark.parametrize("how", ["close", "drop"])
def test_terminal_gone_while_open(how):
    """The whole terminal goes (the emulator ends): calls raise, the object
    can still be closed or dropped."""
    fds = open_fds()
    emulator = Emulator()
    path = emulator.start()
    try:
        link = pytavik.RS485(path, 115, timeout=GENEROUS)
        assert link.askByte(1, 0x10) == 42
    finally:
        assert emulator.stop() == 0
    check_calls_hung_up(path, (lambda: link.askByte(1, 0x10), lambda: link.sendData(2, b"abc"),
                               lambda: link.readData(0.2)), within=25 * GENEROUS + SLACK)
    if how == "close":
        close(link)
    del link  # dropped: destroyed at once, or at the next collection
    assert open_fds() == fds


# ------------------------------------------------- a line that keeps talking

BABBLE = {
    "END bytes": (b"\xc0" * 64, 0.0),
    "noise": (b"\x55" * 64, 0.0),
    "a byte every 2 ms": (b"\x55", 0.002),
    "escapes and ENDs": (b"\xdb\xc0\xdb", 0.0),
}


@pytest.mark.parametrize("kind", list(BABBLE))
def test_a_line_that_never_stops_talking(device, kind):
    """With the default window: the reply deadline (25 windows) is what is
    tested.  Each call ends by it as DSC or EER; once the line is quiet the
    object works again."""
    chunk, pause = BABBLE[kind]
    peer = device
    before = peer.terminal.settings()
    fds = open_fds()
    link = pytavik.RS485(peer.path, 115)
    deadline = 25 * link.timeout
    babbler = Babbler(peer.terminal, chunk, pause)
    try:
        for _ in range(2):
            error, took = timed(lambda: link.askByte(1, 0x10))
            assert type(error) is pytavik.ErrSignal and str(error) in ("DSC", "EER"), repr(error)
            # The device got the request (and stayed silent).
            assert peer.request() == slip(b"\x01\x10")
            # The second call first waits (at most a deadline) for the line
            # to fall quiet.
            assert took < 2 * deadline + SLACK
    finally:
        babbler.stop()
    link.timeout = GENEROUS
    peer.answer(data_reply(b"\x2a"))
    assert link.askByte(1, 0x10) == 0x2A
    assert peer.request() == slip(b"\x01\x10")
    link.close()
    assert peer.terminal.settings() == before
    assert open_fds() == fds


# ------------------------------------------------- a device that never reads

def drain(fd):
    """Reads the terminal's master side until it stays empty."""
    os.set_blocking(fd, False)
    quiet = 0
    while quiet < 3:
        try:
            if os.read(fd, 65536):
                quiet = 0
                continue
        except BlockingIOError:
            pass
        quiet += 1
        time.sleep(0.02)


def test_a_device_that_never_reads():
    """Requests pile up on a line whose other side reads nothing, until the
    line takes no more: then a call ends in ErrFatal, bounded, instead of
    blocking.  Once the other side reads, the object works again."""
    fds = open_fds()
    terminal = Terminal()
    before = terminal.settings()
    # Nobody answers: a short window makes the filling quick.
    link = pytavik.RS485(terminal.path, 115, timeout=0.001)
    block = b"\x55" * 124  # a request frame of 128 bytes
    for calls in range(1, 2001):
        error, took = timed(lambda: link.sendData(1, block))
        if type(error) is pytavik.ErrFatal:
            break
        assert type(error) is pytavik.ErrSignal and str(error) == "DSC", repr(error)
    else:
        pytest.fail("2000 requests of 128 bytes went out to a line nobody reads")
    for _ in range(2):
        assert str(error).startswith("Line takes no output: nothing could be sent for ")
        assert (error.errno, error.filename) == (errno.ETIMEDOUT, terminal.path)
        assert took < 2 * 128 * 12 / 115200 + 0.1 + SLACK
        assert link.trace == "-> 01 7c " + "55 " * 124 + "<- "
        # Still full: the next call ends the same way.
        error, took = timed(lambda: link.sendData(1, block))
    # The other side reads again.
    drain(terminal.master)
    peer = ScriptedPeer(terminal=terminal)
    link.timeout = GENEROUS
    peer.answer(signal_reply(0x87))
    assert link.sendData(1, block) == pytavik.RS485.DONE
    # A request cut short on the full line is closed by an END first; the
    # device may have seen its end, a broken frame, before.
    ahead = peer.requests_until(slip(b"\x01\x7c" + block))
    assert all(not frame.startswith(b"\x01\x7c" + block) for frame in ahead)
    link.close()
    assert terminal.settings() == before
    peer.close()
    assert open_fds() == fds
