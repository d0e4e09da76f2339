"""The stream helper (pytavik_tools.streaming) on a real link: frames put on
a pseudo-terminal by the test, counted, timed and stopped."""

import os
import signal
import threading

import pytest

import pytavik
from test_stream import line, stream_frame  # noqa: F401  (line is a fixture)

from pytavik_tools.streaming import Figures, Frame, StreamReader


def frames_of(sequences):
    """Frames of tag 3 with these sequence numbers; a sequence number in a
    tuple, (s,), is a damaged frame.  Frame k carries the samples k, k+1."""
    out = []
    for k, s in enumerate(sequences):
        damaged = isinstance(s, tuple)
        out.append(stream_frame(3, s[0] if damaged else s, [k, k + 1], damaged=damaged))
    return out


@pytest.mark.parametrize("sequences, numbers, lost, damaged, repeated", [
    ([1, 2, 3, 0, 1], [1, 2, 3, 4, 5], 0, 0, 0),
    ([2, 3], [2, 3], 0, 0, 0),               # nothing counted ahead of the first frame
    ([1, 3, 0], [1, 3, 4], 1, 0, 0),          # one missing
    ([1, 0, 1], [1, 4, 5], 2, 0, 0),          # two missing in a row
    ([1, 1, 2], [1, 1, 2], 0, 0, 1),          # a repeat, or three missing: the same on the line
    ([1, (2,), 3, (0,), (1,), 2], [1, 3, 6], 3, 3, 0),  # damaged frames are lost frames too
], ids=["consecutive", "first-frame", "one-lost", "two-lost", "repeat", "damaged"])
def test_lost_damaged_and_repeated_frames(line, sequences, numbers, lost, damaged, repeated):
    link, send = line
    send(*frames_of(sequences))
    reader = StreamReader(link, frames=len(numbers), wait=5.0)
    got = list(reader)
    assert [f.frame for f in got] == numbers
    f = reader.figures
    assert (f.frames, f.samples, f.lost, f.damaged, f.repeated) == (
        len(numbers), 2 * len(numbers), lost, damaged, repeated)


def test_frames_are_records_with_time_tag_number_and_samples(line):
    link, send = line
    send(stream_frame(7, 1, [0x1234, 0xFFFF]), stream_frame(7, 2, []))
    reader = StreamReader(link, frames=2, wait=5.0)
    first, second = list(reader)
    assert isinstance(first, Frame) and (first.tag, first.frame) == (7, 1)
    assert first.samples.typecode == "H" and first.samples.tolist() == [0x1234, 0xFFFF]
    assert (second.frame, second.samples.tolist()) == (2, [])
    assert 0 <= first.time_s <= second.time_s <= reader.figures.seconds
    assert reader.finished and not reader.stopped
    assert list(reader) == []   # a reader runs once


def test_reset_restarts_the_frame_numbers(line):
    link, send = line
    send(stream_frame(1, 3, [1]))
    assert link.readData(5.0)[1] == 3
    send(stream_frame(1, 1, [1]))
    assert [f.frame for f in StreamReader(link, frames=1, reset=True, wait=5.0)] == [1]


def test_seconds_ends_a_silent_stream_and_idle_is_called(line):
    link, _ = line
    idle = []
    reader = StreamReader(link, seconds=0.3, wait=0.05, idle=lambda: idle.append(1))
    assert list(reader) == []
    assert reader.figures.seconds >= 0.3 and reader.figures.rate == 0
    assert idle


def test_frames_zero_reads_nothing(line):
    link, send = line
    send(stream_frame(1, 1, [1]))
    assert list(StreamReader(link, frames=0)) == []
    assert link.readData(5.0)[1] == 1


def test_stop_from_another_thread(line):
    link, _ = line
    reader = StreamReader(link)        # no limit: only stop() ends it
    stopper = threading.Timer(0.2, reader.stop)
    stopper.start()
    try:
        assert list(reader) == []
    finally:
        stopper.cancel()
    assert reader.stopped and reader.finished


def test_stop_from_a_signal_handler(line):
    link, _ = line
    reader = StreamReader(link)
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: reader.stop())
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        assert list(reader) == []
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert reader.stopped


def test_a_hung_up_line_ends_the_iteration_with_the_error(line, terminal):
    link, send = line
    send(stream_frame(1, 1, [1]))
    os.close(terminal.master)
    reader = StreamReader(link, wait=5.0)
    with pytest.raises(pytavik.ErrFatal):
        list(reader)
    assert reader.finished


@pytest.mark.parametrize("kwargs", [
    {"frames": -1}, {"frames": 1.5}, {"frames": True}, {"seconds": -0.1},
    {"seconds": float("nan")}, {"seconds": float("inf")}, {"seconds": "1"}, {"wait": 0}, {"wait": 11},
])
def test_bad_limits(line, kwargs):
    link, _ = line
    with pytest.raises(ValueError):
        StreamReader(link, **kwargs)


def test_figures_text_and_dict():
    f = Figures()
    assert f.as_dict() == {"frames": 0, "samples": 0, "lost": 0, "damaged": 0, "seconds": 0.0, "rate": 0.0}
    for number in (1, 2, 4, 4):
        f.count(Frame(0.0, 5, number, [1, 2, 3]))
    f.damaged, f.seconds = 1, 2.0
    assert f.as_dict() == {"frames": 4, "samples": 12, "lost": 1, "damaged": 1, "seconds": 2.0, "rate": 2.0}
    assert f.line() == "4 frames, 12 samples, 1 lost, 1 damaged, 1 repeated in 2.00 s (2.0 frames/s)"
