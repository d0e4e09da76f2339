import errno
import os
import termios

import pytest

import pytavik
from conftest import collect, open_fds, split_doc

CLASS_DOC = (
    "\nRS485 device object\n\nMethods\n-------\n"
    "askByte(address, command)\n\tAsk the device for a byte of data.\n"
    "askWord(address, command)\n\tAsk the device for a word of data.\n"
    "askLong(address, command)\n\tAsk the device for a double word of data.\n"
    "askData(address, command)\n\tAsk the device for a variable length data.\n"
    "askRaw(bytes)\n\tAsk the device for a variable length data using raw encoded command.\n"
    "sendSimpleCommand(address, command)\n\tSend a nullary command to the device.\n"
    "sendByteCommand(address, command, argument)\n\tSend an unary command to the device.\n"
    "sendWordCommand(address, command, argument)\n\tSend an unary command to the device.\n"
    "sendData(address, bytes)\n\tSend variable length data to the device.\n"
    "\nAttributes\n----------\n"
    'DONE : int\n\t"Success" result code\n'
    'BUSY : int\n\t"The device is busy" result code\n'
    'NONE : int\n\t"None" return code\n'
    '\nExample\n-------\n\n>>> x = RS485("/dev/ttyUSB0", 115)\n\n'
)

INIT_DOC = (
    "\nCreate RS485 object\n\nParameters\n----------\n"
    "filenames : str\n\tThe path to the device file.\n"
    "baudrate : int\n\tWorking baudrate in Kbps.\n"
    '\nExample\n-------\n\n>>> x = RS485("/dev/ttyUSB0", 115)\n'
    "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
)


def test_module_face():
    assert pytavik.RS485.__module__ == "pytavik"
    assert pytavik.RS485.__doc__ == CLASS_DOC
    assert len(CLASS_DOC.split("\n")) == 39
    for name in ("ErrFatal", "ErrDriver", "ErrSignal"):
        cls = getattr(pytavik, name)
        assert cls.__module__ == "pytavik"
        assert cls.__name__ == name
        assert cls.__bases__ == (RuntimeError,)
    assert (pytavik.RS485.DONE, pytavik.RS485.BUSY, pytavik.RS485.NONE) == (0, 1, 2)
    assert all(type(getattr(pytavik.RS485, n)) is int for n in ("DONE", "BUSY", "NONE"))


def test_constructor_signature_and_docstring():
    signature, text = split_doc(pytavik.RS485.__init__)
    assert "filename: str" in signature and "baudrate: int" in signature
    assert signature.endswith("-> None")
    assert text == INIT_DOC


# PyPy's termios lacks the constants above 460800 bit/s.
B921600 = getattr(termios, "B921600", 0o10007)
def cc_value(c):
    """A control character setting as a number (PyPy gives one-byte bytes)."""
    return c if isinstance(c, int) else ord(c)


RAW_SPEEDS = [(115, termios.B115200), (230, termios.B230400), (460, termios.B460800), (921, B921600)]


@pytest.mark.parametrize("kbps, speed", RAW_SPEEDS)
def test_open_line_is_raw_at_the_chosen_speed(terminal, kbps, speed):
    link = pytavik.RS485(terminal.path, kbps)
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = terminal.settings()
    assert (ispeed, ospeed) == (speed, speed)
    assert lflag & (termios.ICANON | termios.ECHO | termios.ISIG) == 0
    assert oflag & termios.OPOST == 0
    assert cflag & (termios.CLOCAL | termios.CREAD) == termios.CLOCAL | termios.CREAD
    assert cflag & termios.CSIZE == termios.CS8
    assert cc_value(cc[termios.VMIN]) == 0 and cc_value(cc[termios.VTIME]) == 0
    del link


def test_settings_kept_while_open_and_restored_after(terminal):
    """Stop bits stay; flow control left on by an earlier program is off
    while the link is open (it would hold the output), and back after."""
    flow_in = termios.IXON | termios.IXOFF | termios.IXANY
    before = terminal.settings()
    before[0] |= flow_in
    before[2] |= termios.CSTOPB | termios.CRTSCTS
    before[3] |= termios.ICANON | termios.ECHO
    before[6][termios.VMIN] = 1
    before[6][termios.VTIME] = 3
    before[4] = before[5] = termios.B9600
    termios.tcsetattr(terminal.slave, termios.TCSANOW, before)
    before = terminal.settings()
    fds = open_fds()

    link = pytavik.RS485(terminal.path, 230)
    during = terminal.settings()
    assert during[2] & termios.CSTOPB
    assert during[2] & termios.CRTSCTS == 0 and during[0] & flow_in == 0
    assert during != before
    assert link.DONE == 0 and link.BUSY == 1 and link.NONE == 2
    del link
    collect()
    assert terminal.settings() == before
    assert open_fds() == fds


@pytest.mark.parametrize("make_args", [
    lambda t: (t.path, 115),
    lambda t: (os.fsencode(t.path), 115),
    lambda t: {"filename": t.path, "baudrate": 115},
], ids=["str", "bytes", "keywords"])
def test_constructor_argument_forms(terminal, make_args):
    args = make_args(terminal)
    link = pytavik.RS485(**args) if isinstance(args, dict) else pytavik.RS485(*args)
    assert terminal.settings()[4] == termios.B115200
    del link


@pytest.mark.parametrize("path, kbps, error, message", [
    ("/nonexistent/ttyUSB9", 115, pytavik.ErrFatal, os.strerror(errno.ENOENT)),
    ("/dev/null", 115, RuntimeError, "Device file is neither tty nor legacy rs485 device"),
    ("{tty}", 300, pytavik.ErrFatal, "Unsupported exchange rate"),
    ("{tty}", 0, pytavik.ErrFatal, "Unsupported exchange rate"),
    ("{tty}", -115, pytavik.ErrFatal, "Unsupported exchange rate"),
    ("{tty}", 2**31 - 1, pytavik.ErrFatal, "Unsupported exchange rate"),
    ("{tty}", 115.0, TypeError, None),
    ("{tty}", 2**31, TypeError, None),
    ("{tty}", -2**31 - 1, TypeError, None),
    ("{tty}", "115", TypeError, None),
    (42, 115, TypeError, None),
])
def test_constructor_failures_leave_nothing_open(terminal, path, kbps, error, message):
    if path == "{tty}":
        path = terminal.path
    before = terminal.settings()
    fds = open_fds()
    with pytest.raises(error) as raised:
        pytavik.RS485(path, kbps)
    if error is RuntimeError:
        assert type(raised.value) is RuntimeError
    if message is not None:
        assert str(raised.value) == message
    collect()
    assert open_fds() == fds
    assert terminal.settings() == before


def test_a_str_path_is_encoded_as_open_does(terminal, tmp_path):
    """A name with bytes the file system's encoding cannot decode comes from
    os.fsdecode() as a str with escaped bytes: it opens the same file as the
    bytes would, and the errors and repr() give it back as it came.  A str
    that no bytes stand for raises what open() raises."""
    folder = os.path.join(os.fsencode(str(tmp_path)), b"bus-\xff")
    os.mkdir(folder)
    link = os.path.join(folder, b"ttyBUS")
    os.symlink(terminal.path, link)
    name = os.fsdecode(link)
    assert "\udcff" in name
    with pytavik.RS485(name, 115) as x:
        assert terminal.settings()[4] == termios.B115200
        assert repr(x).startswith("<pytavik.RS485 %r " % name)
    missing = os.fsdecode(os.path.join(folder, b"ttyNONE"))
    with pytest.raises(pytavik.ErrFatal) as raised:
        pytavik.RS485(missing, 115)
    assert raised.value.errno == errno.ENOENT and raised.value.filename == missing
    with pytest.raises(UnicodeEncodeError):
        open("/tmp/\ud800")
    with pytest.raises(UnicodeEncodeError):
        pytavik.RS485("/tmp/\ud800", 115)


def test_path_with_null_byte_is_refused(terminal):
    with pytest.raises(ValueError):
        pytavik.RS485(terminal.path + "\0/other", 115)
