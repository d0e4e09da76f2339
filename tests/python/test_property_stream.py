"""Property: whatever bytes the stream brings, in whatever pieces, readData
gives a frame, None or ErrSignal("EER"), never anything else; and an END
with a valid frame behind any garbage is delivered.

The test writes the bytes to the terminal's other side itself, a piece at a
time, reading after each piece: the reader meets every way of being cut."""
import array
import os

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pytavik
from conftest import EER, GENEROUS, Terminal, slip
from strategies import PROPERTIES, in_pieces, streams

# What ends the garbage: an END, and a frame with tag 7, sequence number 2,
# samples 1, 2, 3.
CLEAN = b"\xc0" + slip(bytes([0x47, 0x00, 1, 0, 2, 0, 3, 0]))


@pytest.fixture(scope="module")
def line():
    terminal = Terminal()
    with pytavik.RS485(terminal.path, 115, timeout=GENEROUS) as link:
        yield terminal, link
    terminal.close()


def read(link, timeout, numbers):
    """readData's result, judged: a frame, None or EER.  numbers: the frame
    numbers so far, which never go back."""
    try:
        result = link.readData(timeout)
    except pytavik.ErrSignal as e:
        assert str(e) == "EER" and e.code == EER
        return "EER"
    if result is not None:
        tag, number, samples = result
        assert type(tag) is int and 0 <= tag <= 31
        assert type(number) is int and number >= 0
        assert type(samples) is array.array and samples.typecode == "H" and len(samples) <= 62
        assert not numbers or number >= numbers[-1]
        numbers.append(number)
    return result


@settings(PROPERTIES, max_examples=150)
@given(data=st.data())
def test_any_stream_bytes(line, data):
    terminal, link = line
    link.resetData()
    numbers = []
    stream = data.draw(streams, label="stream")
    for piece in data.draw(in_pieces(stream), label="pieces"):
        if isinstance(piece, bytes):
            os.write(terminal.master, piece)
        while read(link, 0, numbers) is not None:
            pass
    os.write(terminal.master, CLEAN)
    for _ in range(12):
        result = read(link, GENEROUS, numbers)
        if result not in (None, "EER") and result[0] == 7 and list(result[2]) == [1, 2, 3]:
            break
    else:
        pytest.fail("no frame delivered after the garbage")
    assert read(link, 0, numbers) is None
