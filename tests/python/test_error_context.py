"""The module's errors say what and where: the exception's text stays the
bare abbreviation or the system's text, and beside it attributes and a note
(PEP 678; under interpreters without notes the same list in ``__notes__``)
name the device, the command, the signal's meaning, the port and, for a rate
the link does not take, the rates it does take.  Against the emulator in its
own process and real pseudo-terminals."""

import sys
import traceback

import pytest

import pytavik
from pytavik_tools.emulator import running

HAS_NOTES = hasattr(BaseException, "add_note")


@pytest.fixture(scope="module")
def bus():
    with running() as path:
        yield path


def notes(error):
    return getattr(error, "__notes__", None)


@pytest.mark.parametrize("call, window, text, code, meaning, address, command", [
    (lambda x: x.askByte(9, 0x10), 0.2, "DSC", 0x84, "Module doesn't respond", 9, 0x10),
    (lambda x: x.askByte(2, 0x7F), 2.0, "ACN", 0xB4, "This command does not exist", 2, 0x7F),
    (lambda x: x.sendSimpleCommand(2, 0x7E), 2.0, "ACN", 0xB4, "This command does not exist", 2, 0x7E),
    # A byte where a word was asked for: a reply of the wrong length.
    (lambda x: x.askWord(1, 0x10), 2.0, "EER", 0x83, "General exchange error", 1, 0x10),
    (lambda x: x.askRaw(b"\x09\x16\x00"), 0.2, "DSC", 0x84, "Module doesn't respond", 9, 0x16),
], ids=["DSC", "ACN query", "ACN command", "wrong length", "askRaw"])
def test_a_signal_error_names_the_device_the_command_and_the_meaning(bus, call, window, text, code, meaning,
                                                                      address, command):
    with pytavik.RS485(bus, 115, timeout=window) as x:
        with pytest.raises(pytavik.ErrSignal) as raised:
            call(x)
    e = raised.value
    assert str(e) == text                         # the contract's text, unchanged
    assert (e.code, e.abbrev, e.meaning, e.message) == (code, text, meaning, meaning)
    assert (e.address, e.command) == (address, command)
    assert notes(e) == ["device %d, command 0x%02X: %s (%s)" % (address, command, meaning, text)]


def test_the_note_shows_under_the_message_where_notes_exist(bus):
    with pytavik.RS485(bus, 115, timeout=0.2) as x:
        try:
            x.askByte(5, 0x10)
        except pytavik.ErrSignal as e:
            shown = "".join(traceback.format_exception_only(type(e), e))
    assert shown.startswith("pytavik.ErrSignal: DSC\n")
    if HAS_NOTES:
        assert shown == "pytavik.ErrSignal: DSC\ndevice 5, command 0x10: Module doesn't respond (DSC)\n"


def test_a_request_too_short_to_name_a_command_names_what_it_has(bus):
    with pytavik.RS485(bus, 115, timeout=0.2) as x:
        with pytest.raises(pytavik.ErrSignal) as raised:
            x.askRaw(b"\x09")
        assert (raised.value.address, raised.value.command) == (9, None)
        assert notes(raised.value)[0].startswith("device 9: ")
        with pytest.raises(pytavik.ErrSignal) as raised:
            x.askRaw(b"")
        assert (raised.value.address, raised.value.command) == (None, None)
        assert notes(raised.value) is None        # nothing to add to the signal itself


def test_a_missing_port_is_named_beside_the_systems_text(tmp_path):
    missing = str(tmp_path / "ttyNONE")
    with pytest.raises(pytavik.ErrFatal) as raised:
        pytavik.RS485(missing, 115)
    e = raised.value
    assert str(e) == "No such file or directory" and e.filename == missing
    assert notes(e) == ["port: " + missing]


def test_a_port_that_fails_once_open_is_no_news(terminal):
    """The port is named where it was opened; a later failure (the port closed)
    adds no note to its text."""
    x = pytavik.RS485(terminal.path, 115)
    x.close()
    with pytest.raises(pytavik.ErrFatal) as raised:
        x.askByte(1, 0x10)
    assert str(raised.value) == "Port is closed" and notes(raised.value) is None


@pytest.mark.parametrize("rate", [9600, 300, 1000])
def test_an_unsupported_rate_says_the_rates_and_their_unit(terminal, rate):
    with pytest.raises(pytavik.ErrFatal) as raised:
        pytavik.RS485(terminal.path, rate)
    e = raised.value
    assert str(e) == "Unsupported exchange rate" and e.filename == terminal.path
    assert notes(e) == ["port: " + terminal.path,
                        "the rate is in kbit/s: 115, 230, 460 or 921 (115200, 230400, 460800 or 921600 bit/s)"]


def test_errors_made_by_hand_have_the_attributes_as_none():
    e = pytavik.ErrSignal("DSC")
    assert (e.code, e.abbrev, e.meaning, e.address, e.command) == (None,) * 5
    assert notes(e) is None
    f = pytavik.ErrFatal("x")
    assert (f.errno, f.filename) == (None, None)

