"""What real adapters and a misbehaving bus need: the reply window, echo,
exclusive access, low latency, the trace and counters, errors as data."""
import errno
import math
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import pytavik
from conftest import ACK, ACN, GENEROUS, Terminal, data_reply, signal_reply, slip
from pytavik_tools.emulator import running


# ------------------------------------------------------------ reply window

def test_a_wider_window_admits_a_late_device(peer):
    """A device that answers 300 ms after the request misses the default
    10 ms window and gets through a wider one.  (Late by more than a busy
    machine's scheduling delays, so that the first call fails for sure.)"""
    with pytavik.RS485(peer.path, 115) as link:
        assert link.timeout == 0.010
        peer.answer(data_reply(b"\x2a"), delay_ms=300)
        with pytest.raises(pytavik.ErrSignal, match="DSC"):
            link.askByte(1, 0x10)
        peer.request()
    with pytavik.RS485(peer.path, 115, timeout=GENEROUS) as link:
        assert link.timeout == GENEROUS
        peer.answer(data_reply(b"\x2a"), delay_ms=300)
        assert link.askByte(1, 0x10) == 0x2A
        peer.request()


@pytest.mark.parametrize("bad", [0, -0.01, 10.001, math.nan, math.inf])
def test_bad_windows_are_refused(terminal, bad):
    with pytest.raises(ValueError, match="timeout"):
        pytavik.RS485(terminal.path, 115, timeout=bad)
    with pytavik.RS485(terminal.path, 115) as link:
        with pytest.raises(ValueError, match="timeout"):
            link.timeout = bad
        assert link.timeout == 0.010
        link.timeout = 10
        assert link.timeout == 10.0


@pytest.mark.parametrize("options", [
    {"timeout": "0.5"}, {"echo": 1}, {"lowLatency": None}, {"exclusive": "yes"},
])
def test_options_of_the_wrong_type(terminal, options):
    with pytest.raises(TypeError):
        pytavik.RS485(terminal.path, 115, **options)


def test_options_are_keyword_only(terminal):
    with pytest.raises(TypeError):
        pytavik.RS485(terminal.path, 115, 0.5)


# ------------------------------------------------------------------- echo

ECHO_BUS = {"devices": [{"address": 1, "name": "echoing", "fault": {"echo": True}, "commands": {
    "status": {"id": 0x10, "kind": "ask_byte", "value": 42},
    "reset": {"id": 0x20, "kind": "send_simple", "reply": "ACK"},
}}]}


def test_echo_mode_against_an_echoing_line():
    with running(ECHO_BUS) as path:
        with pytavik.RS485(path, 115, timeout=GENEROUS) as link:
            # Without echo mode the echo is taken for the reply.
            with pytest.raises(pytavik.ErrSignal, match="EER"):
                link.askByte(1, 0x10)
            link.echo = True
            for _ in range(3):
                assert link.askByte(1, 0x10) == 42
                assert link.sendSimpleCommand(1, 0x20) == link.DONE
            assert link.trace == "-> 01 20 <- ACK "


def test_a_corrupted_echo_is_a_damaged_reply(peer):
    with pytavik.RS485(peer.path, 115, timeout=GENEROUS, echo=True) as link:
        assert link.echo
        peer.answer(slip(b"\x01\x11") + data_reply(b"\x2a"))  # the echo of another request
        with pytest.raises(pytavik.ErrSignal, match="EER") as info:
            link.askByte(1, 0x10)
        peer.request()
        assert info.value.code == 0x83
        assert link.failCount == 1
        peer.answer(slip(b"\x01\x10") + data_reply(b"\x2a"))
        assert link.askByte(1, 0x10) == 0x2A
        peer.request()


# ------------------------------------------------------------ low latency

def test_low_latency_on_a_driver_without_it(terminal):
    before = terminal.settings()
    with pytest.raises(pytavik.ErrFatal) as info:
        pytavik.RS485(terminal.path, 115, lowLatency=True)
    assert info.value.errno == errno.ENOTTY
    assert str(info.value) == os.strerror(errno.ENOTTY)
    assert terminal.settings() == before

    with pytavik.RS485(terminal.path, 115) as link:
        with pytest.raises(pytavik.ErrFatal):
            link.lowLatency = True
        assert link.lowLatency is False
        assert link.readData() is None  # still usable


# -------------------------------------------------------- exclusive access

def test_exclusive_against_a_second_object(terminal):
    with pytavik.RS485(terminal.path, 115, exclusive=True) as first:
        assert first.exclusive
        with pytest.raises(pytavik.ErrFatal, match="in use") as info:
            pytavik.RS485(terminal.path, 115, exclusive=True)
        assert info.value.errno == errno.EWOULDBLOCK
        assert info.value.filename == terminal.path
        with pytavik.RS485(terminal.path, 115) as shared:  # the claim is advisory
            with pytest.raises(pytavik.ErrFatal, match="in use"):
                shared.exclusive = True
    with pytavik.RS485(terminal.path, 115, exclusive=True):
        pass  # the claim went with close


CLAIM = textwrap.dedent("""\
    import sys, pytavik
    try:
        pytavik.RS485(sys.argv[1], 115, exclusive=True)
        print("opened")
    except pytavik.ErrFatal as e:
        print("refused", e.errno)
""")


def test_exclusive_against_another_process(terminal):
    def claim():
        return subprocess.run([sys.executable, "-c", CLAIM, terminal.path], capture_output=True,
                              text=True, timeout=60).stdout.strip()

    with pytavik.RS485(terminal.path, 115, exclusive=True):
        assert claim() == "refused %d" % errno.EWOULDBLOCK
    assert claim() == "opened"


# ------------------------------------------------ trace, counters, errors

def test_trace_and_counters(peer):
    with pytavik.RS485(peer.path, 115, timeout=GENEROUS) as link:
        assert (link.trace, link.sentCount, link.failCount) == ("", 0, 0)
        steps = [
            (data_reply(b"\x05\xab"), lambda: link.askWord(1, 0x12), "-> 01 12 <- 05 ab ", 0),
            (signal_reply(ACN), lambda: link.askByte(1, 0x7F), "-> 01 7f <- ACN ", 0),
            (None, lambda: link.askByte(9, 0x10), "-> 09 10 <- DSC ", 1),
            (b"\x01\x02\x2a\x98\xc0", lambda: link.askByte(1, 0x10), "-> 01 10 <- EER ", 1),
            (signal_reply(ACK), lambda: link.sendByteCommand(2, 0x21, 7), "-> 02 21 07 <- ACK ", 0),
        ]
        fails = 0
        for sent, (reply, call, trace, failed) in enumerate(steps, 1):
            peer.answer(reply)
            try:
                call()
            except pytavik.ErrSignal:
                pass
            peer.request()
            fails += failed
            assert (link.trace, link.sentCount, link.failCount) == (trace, sent, fails)


@pytest.mark.parametrize("reply, call, abbreviation, code", [
    (signal_reply(ACN), lambda x: x.askByte(1, 2), "ACN", 0xB4),
    (None, lambda x: x.askByte(1, 2), "DSC", 0x84),
    (data_reply(b"\x01\x02"), lambda x: x.askByte(1, 2), "EER", 0x83),
    (signal_reply(0x81), lambda x: x.sendSimpleCommand(1, 2), "EER", 0x81),
    (signal_reply(0xA5), lambda x: x.askRaw(b"\x01\x02"), "NOD", 0xA5),
])
def test_signal_errors_carry_code_and_meaning(peer, reply, call, abbreviation, code):
    with pytavik.RS485(peer.path, 115, timeout=GENEROUS) as link:
        peer.answer(reply)
        with pytest.raises(pytavik.ErrSignal) as info:
            call(link)
        peer.request()
    e = info.value
    assert str(e) == abbreviation and e.args == (abbreviation,)
    assert e.code == code
    assert e.message == pytavik.signals.get(code, pytavik.signals[0x83])[1]


def test_fatal_errors_carry_errno_and_filename(tmp_path):
    missing = tmp_path / "ttyUSB9"
    with pytest.raises(pytavik.ErrFatal) as info:
        pytavik.RS485(missing, 115)
    e = info.value
    assert str(e) == os.strerror(errno.ENOENT)
    assert (e.errno, e.filename) == (errno.ENOENT, str(missing))
    t = Terminal()
    try:
        with pytavik.RS485(t.path, 115) as link:
            os.close(t.master)
            with pytest.raises(pytavik.ErrFatal) as info:
                link.readData(0.5)
            assert (str(info.value), info.value.errno, info.value.filename) == \
                ("Unexpected end of file", None, t.path)
    finally:
        t.close()
    # Raised by hand, the attributes are there too.
    assert pytavik.ErrFatal("x").errno is None and pytavik.ErrSignal("x").code is None


def test_the_signal_table():
    table = pytavik.signals
    assert table[0x87] == ("ACK", "Successful data transmission")
    assert table[0x90] == ("UND", "Unexpected data instead of signal ")
    assert list(table) == [0x87, 0xA5, 0xB4, 0xC3, 0xD2, 0x84, 0x96, 0x86, 0x90, 0x83]
    with pytest.raises(TypeError):
        table[0x87] = ("X", "y")


@pytest.mark.parametrize("make_path", [pathlib.Path, str, os.fsencode], ids=["Path", "str", "bytes"])
def test_path_like_device_paths(terminal, make_path):
    with pytavik.RS485(make_path(terminal.path), 115) as link:
        assert link.readData() is None


def test_not_a_path(terminal):
    with pytest.raises(TypeError):
        pytavik.RS485(3, 115)


def test_version_is_the_package_version():
    try:
        from importlib.metadata import version
    except ImportError:  # pragma: no cover
        pytest.skip("no importlib.metadata")
    assert pytavik.__version__ == version("pytavik")
