"""A device that goes away and comes back: the emulator's adapter pulled out
and plugged back behind a stable link, as udev's /dev/serial/by-id links
are.  The call that finds the device gone raises ErrDisconnected and the
port is closed at once; reopen() or reconnect=True open it again."""
import errno
import os
import threading
import time

import pytest

import pytavik
from conftest import GENEROUS, ScriptedPeer, Terminal, data_reply, open_fds
from pytavik_tools.emulator import Emulator

# How a terminal whose other side went away shows: end of file, or an I/O
# error while the hang-up is under way.
HUNG_UP = ("Unexpected end of file", os.strerror(errno.EIO))


@pytest.fixture
def emulator(tmp_path):
    """The default bus behind a stable link (device 1 answers 0x10 with 42)."""
    emu = Emulator(link=str(tmp_path / "ttyBUS"))
    emu.start()
    yield emu
    assert emu.stop() == 0


def check_disconnected(error, path, errnos=(None, errno.EIO)):
    assert type(error) is pytavik.ErrDisconnected, repr(error)
    assert isinstance(error, pytavik.ErrFatal)
    assert error.errno in errnos and error.filename == path
    if error.errno != errno.ENOENT:
        assert str(error) in HUNG_UP


def raised(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the tests judge it
        return e.with_traceback(None)
    raise AssertionError("no exception")


def test_unplugged_between_calls_then_reopened(emulator):
    fds = open_fds()
    link = pytavik.RS485(emulator.link, 115, timeout=GENEROUS)
    assert open_fds() == fds + 1
    assert link.askByte(1, 0x10) == 42
    emulator.unplug()
    check_disconnected(raised(lambda: link.askByte(1, 0x10)), emulator.link)
    # Closed at once, so that the device can come back under its old name.
    assert open_fds() == fds
    # Every later call raises the same at once, whatever it is.
    for call in (lambda: link.askWord(1, 0x12), lambda: link.readData(0.2), lambda: link.sendData(2, b"ab"),
                 lambda: setattr(link, "lowLatency", False)):
        check_disconnected(raised(call), emulator.link)
    # While the device is absent, reopening says so.
    check_disconnected(raised(link.reopen), emulator.link, errnos=(errno.ENOENT,))
    assert link.reopenCount == 0
    emulator.plug()
    link.reopen()
    assert link.reopenCount == 1
    assert link.askByte(1, 0x10) == 42
    assert link.askData(1, 0x16) == b"EMU-SENSOR-1"
    link.close()
    assert link.reopenCount == 1
    assert open_fds() == fds


def test_unplugged_during_a_call(emulator):
    """A wait in progress (readData on another thread) ends with the error."""
    link = pytavik.RS485(emulator.link, 115, timeout=GENEROUS)
    outcome = []
    reader = threading.Thread(target=lambda: outcome.append(raised(lambda: link.readData(60.0))))
    reader.start()
    try:
        emulator.unplug()
    finally:
        reader.join(120)
    assert not reader.is_alive()
    check_disconnected(outcome[0], emulator.link)
    link.close()


def test_reconnect_reopens_before_the_next_call(emulator):
    link = pytavik.RS485(emulator.link, 115, timeout=GENEROUS, reconnect=True)
    assert link.reconnect is True
    assert link.askByte(1, 0x10) == 42
    sent = link.sentCount
    emulator.unplug()
    check_disconnected(raised(lambda: link.askByte(1, 0x10)), emulator.link)
    # Absent: each call tries once, and raises at once.
    for _ in range(3):
        check_disconnected(raised(lambda: link.askByte(1, 0x10)), emulator.link, errnos=(errno.ENOENT,))
    emulator.plug()
    assert link.askByte(1, 0x10) == 42
    assert link.reopenCount == 1
    assert link.sentCount == sent + 1   # only the last request went out: none was repeated
    link.reconnect = False
    emulator.unplug()
    check_disconnected(raised(lambda: link.askByte(1, 0x10)), emulator.link)
    emulator.plug()
    check_disconnected(raised(lambda: link.askByte(1, 0x10)), emulator.link)
    link.close()


@pytest.mark.parametrize("reconnect", [False, True])
def test_a_device_gone_for_good(reconnect, tmp_path):
    """The emulator ends: every call raises at once, none hangs.  The port is
    opened by a link that goes with the emulator: the terminal's own name may
    be given to another test's terminal at once."""
    path = str(tmp_path / "bus")
    emu = Emulator(link=path)
    emu.start()
    link = pytavik.RS485(path, 115, timeout=GENEROUS, reconnect=reconnect)
    assert link.askByte(1, 0x10) == 42
    assert emu.stop() == 0
    check_disconnected(raised(lambda: link.askByte(1, 0x10)), path)
    for _ in range(3):
        check_disconnected(raised(link.reopen), path, errnos=(errno.ENOENT,))
        # With reconnect, the call's own attempt; without, the latest failure.
        check_disconnected(raised(lambda: link.askByte(1, 0x10)), path, errnos=(errno.ENOENT,))
    link.close()


def test_no_descriptor_leaks_over_many_unplugs(emulator):
    fds = open_fds()
    link = pytavik.RS485(emulator.link, 115, timeout=GENEROUS, reconnect=True)
    cycles = 1000
    for _ in range(cycles):
        emulator.unplug()
        assert isinstance(raised(lambda: link.askByte(1, 0x10)), pytavik.ErrDisconnected)
        emulator.plug()
        assert link.askByte(1, 0x10) == 42
    assert link.reopenCount == cycles
    link.close()
    assert open_fds() == fds


def test_reopen_an_open_port(emulator):
    """Closed and opened again; an exclusive claim does not stand in the way."""
    fds = open_fds()
    with pytavik.RS485(emulator.link, 115, timeout=GENEROUS, exclusive=True) as link:
        link.reopen()
        assert (link.reopenCount, link.exclusive) == (1, True)
        assert link.askByte(1, 0x10) == 42
        assert open_fds() == fds + 1
    assert open_fds() == fds
    with pytest.raises(pytavik.ErrFatal, match="Port is closed"):
        link.reopen()


@pytest.mark.parametrize("value", [1, "yes", None])
def test_reconnect_is_a_bool(terminal, value):
    with pytest.raises(TypeError):
        pytavik.RS485(terminal.path, 115, reconnect=value)


def test_reconnecting_raises_only_the_link_s_errors(tmp_path):
    """Reconnecting onto whatever is found under the name: nothing, a file
    that is no terminal, a terminal again.  Only ErrFatal (ErrDisconnected
    while the device is absent) is raised, never the plain RuntimeError of
    a first opening."""
    stable = str(tmp_path / "ttyBUS")
    first = Terminal()
    os.symlink(first.path, stable)
    link = pytavik.RS485(stable, 115, timeout=GENEROUS, reconnect=True)
    first.close()                        # the adapter is pulled out
    check_disconnected(raised(lambda: link.askByte(1, 0x10)), stable)
    os.unlink(stable)
    os.symlink("/dev/null", stable)      # something else comes up under the name
    error = raised(lambda: link.askByte(1, 0x10))
    assert type(error) is pytavik.ErrFatal, repr(error)
    assert str(error) == "Device file is neither tty nor legacy rs485 device"
    assert error.errno == errno.ENOTTY and error.filename == stable
    second = ScriptedPeer()
    try:
        os.unlink(stable)
        os.symlink(second.path, stable)
        second.answer(data_reply(b"\x2a"))
        assert link.askByte(1, 0x10) == 42
        assert link.reopenCount == 1
    finally:
        link.close()
        second.close()


def test_unplugged_and_plugged_as_fast_as_it_goes(emulator):
    """The adapter pulled out and plugged back over and over while a program
    calls with reconnect on: a reopening may meet the device going away
    between its open and its terminal check.  Every failure is ErrFatal or
    ErrDisconnected (or a signal of an exchange cut short), and the link
    works once the device stays."""
    link = pytavik.RS485(emulator.link, 115, timeout=GENEROUS, reconnect=True)
    stop = threading.Event()

    def pull_and_plug():
        while not stop.is_set():
            emulator.unplug()
            emulator.plug()

    storm = threading.Thread(target=pull_and_plug)
    storm.start()
    others, answered = [], 0
    try:
        end = time.monotonic() + 3.0
        while time.monotonic() < end:
            try:
                answered += link.askByte(1, 0x10) == 42
            except (pytavik.ErrFatal, pytavik.ErrSignal):
                pass
            except Exception as e:  # noqa: BLE001 - the test's verdict
                others.append(repr(e))
    finally:
        stop.set()
        storm.join(60)
    assert others == []
    # The last unplug may have come after the last reopening: then the next
    # call is the one that finds the device gone, and the one after reopens.
    try:
        got = link.askByte(1, 0x10)
    except pytavik.ErrDisconnected:
        got = link.askByte(1, 0x10)
    assert got == 42
    link.close()
