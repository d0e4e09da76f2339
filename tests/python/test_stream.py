"""Reading the devices' data stream from Python."""
import array
import fcntl
import math
import os
import struct
import subprocess
import sys
import termios
import time

import pytest

import pytavik
from conftest import crc8, escape


def stream_frame(tag, sequence, samples, damaged=False):
    """A stream frame on the line: header (tag, sequence), a spare byte, the
    16-bit samples little-endian, the CRC, END."""
    body = bytes([tag | sequence << 5, 0]) + struct.pack(f"<{len(samples)}H", *samples)
    check = crc8(body) ^ (0x55 if damaged else 0)
    return escape(body + bytes([check])) + b"\xc0"


@pytest.fixture
def line(terminal):
    """A link on a terminal, and a writer that puts stream bytes on its line
    and waits until they can be read."""
    link = pytavik.RS485(terminal.path, 921)

    def send(*frames):
        data = b"".join(frames)
        queued = struct.unpack("i", fcntl.ioctl(terminal.slave, termios.FIONREAD, b"\0" * 4))[0]
        os.write(terminal.master, data)
        deadline = time.monotonic() + 10
        while struct.unpack("i", fcntl.ioctl(terminal.slave, termios.FIONREAD, b"\0" * 4))[0] < queued + len(data):
            assert time.monotonic() < deadline, "the bytes never arrived"
            time.sleep(0.001)

    yield link, send
    del link


def test_nothing_there_gives_none(line):
    link, _ = line
    assert link.readData() is None
    assert link.readData(timeout=0) is None


def test_a_frame_gives_tag_number_and_samples(line):
    link, send = line
    send(stream_frame(5, 1, [0x1234, 0xC0DB, 0xFFFF]))
    tag, number, samples = link.readData()
    assert (tag, number) == (5, 1)
    assert isinstance(samples, array.array) and samples.typecode == "H"
    assert samples.tolist() == [0x1234, 0xC0DB, 0xFFFF]
    assert link.readData() is None


def test_a_frame_without_samples_is_still_a_frame(line):
    link, send = line
    send(stream_frame(31, 2, []))
    assert link.readData() == (31, 2, array.array("H"))


def test_largest_frame(line):
    link, send = line
    samples = list(range(1000, 1062))
    send(stream_frame(1, 1, samples))
    assert link.readData()[2].tolist() == samples


def test_frame_numbers_count_dropped_frames_and_restart_on_reset(line):
    link, send = line
    send(stream_frame(2, 1, [1]), stream_frame(2, 3, [2]), stream_frame(2, 0, [3]), stream_frame(2, 0, [4]))
    assert [link.readData()[1] for _ in range(4)] == [1, 3, 4, 4]
    link.resetData()
    send(stream_frame(2, 2, [5]))
    assert link.readData()[1] == 2


def test_damaged_frame_raises_eer_and_the_next_is_delivered(line):
    link, send = line
    send(stream_frame(3, 1, [7], damaged=True), stream_frame(3, 2, [8]))
    with pytest.raises(pytavik.ErrSignal, match="^EER$"):
        link.readData()
    assert link.readData() == (3, 2, array.array("H", [8]))


def test_noise_without_frame_end_does_not_wedge_the_reader(line):
    link, send = line
    send(b"\x55" * 100)
    assert link.readData() is None  # could still be the start of a frame
    send(b"\x55" * 28)
    with pytest.raises(pytavik.ErrSignal, match="^EER$"):
        link.readData()  # a full buffer without a frame end is dropped
    send(stream_frame(4, 1, [9]))
    assert link.readData() == (4, 1, array.array("H", [9]))


def test_timeout_waits_for_a_frame(line, terminal):
    link, _ = line
    frame = stream_frame(6, 1, [42])
    writer = subprocess.Popen(
        [sys.executable, "-c", f"import os, time; time.sleep(0.2); os.write({terminal.master}, {frame!r})"],
        pass_fds=[terminal.master])
    try:
        assert link.readData(timeout=30) == (6, 1, array.array("H", [42]))
    finally:
        writer.wait()


def test_timeout_without_frame_returns_none_after_waiting(line):
    link, _ = line
    start = time.monotonic()
    assert link.readData(timeout=0.1) is None
    assert time.monotonic() - start >= 0.1


@pytest.mark.parametrize("timeout, error", [(-0.001, ValueError), (math.nan, ValueError), ("1", TypeError)])
def test_bad_timeouts(line, timeout, error):
    link, _ = line
    with pytest.raises(error):
        link.readData(timeout)


@pytest.mark.parametrize("set_it", [False, True], ids=["readData", "property"])
@pytest.mark.parametrize("value, error, says", [
    ("0.01", TypeError, "takes a number of seconds (float), not str"),
    (None, TypeError, "takes a number of seconds (float), not NoneType"),
    (10**400, OverflowError, "takes a number of seconds (float); this int is too large for one"),
])
def test_timeout_errors_say_what_it_takes(line, set_it, value, error, says):
    link, _ = line
    with pytest.raises(error) as caught:
        if set_it:
            link.timeout = value
        else:
            link.readData(value)
    assert str(caught.value) == ("RS485.timeout " if set_it else "readData(): timeout ") + says
    assert link.timeout == 0.010


def test_stream_methods_are_documented():
    for name in ("readData", "resetData"):
        doc = getattr(pytavik.RS485, name).__doc__
        assert "\nSee Also\n--------\n" in doc
    assert "timeout : float" in pytavik.RS485.readData.__doc__


def test_hung_up_line_is_a_fatal_error(line, terminal):
    link, send = line
    send(stream_frame(1, 1, [1]))
    os.close(terminal.master)
    with pytest.raises(pytavik.ErrFatal):
        for _ in range(3):  # the frame already there may still come first
            link.readData(timeout=30)
