"""Property: whatever the constructor, the options and readData are given,
the result is the documented one: a port open at the rate the README's
rounding gives, or the documented exception with nothing left open and the
terminal as it was; readData never writes to the line."""
import os
import termios
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pytavik
from conftest import Terminal
from strategies import PROPERTIES

# Arguments that are no numbers at all.
not_numbers = st.one_of(st.none(), st.text(max_size=3), st.binary(max_size=3), st.just([1]), st.just(1j))

# PyPy's termios lacks the constant for 921600 bit/s (Linux's value).
SPEEDS = {115200: termios.B115200, 230400: termios.B230400, 460800: termios.B460800,
          921600: getattr(termios, "B921600", 0o10007)}


def line_rate(kbps):
    """The rate kbps selects: the nearest multiple of 115.2 kbit/s, ties to
    even, if it is one of the four; else None."""
    rate = round(kbps / 115.2) * 115200
    return rate if rate in SPEEDS else None


rates = st.one_of(st.integers(0, 1100), st.integers(-2**31, 2**31 - 1),
                  st.sampled_from([57, 58, 172, 173, 288, 289, 403, 404, 518, 519, 863, 864, 979, 980,
                                   -2**31 - 1, 2**31]))
windows = st.one_of(st.floats(), st.integers(-1, 11), st.sampled_from([1e-9, 0.010, 10.0, 10.000001]))


def descriptors():
    """Open descriptors (no collection needed: no link is left to it)."""
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def terminal():
    t = Terminal()
    yield t
    t.close()


@settings(PROPERTIES, max_examples=150)
@given(kbps=st.one_of(rates, not_numbers, st.floats()), timeout=st.one_of(windows, windows, not_numbers))
def test_the_constructor(terminal, kbps, timeout):
    before, fds = terminal.settings(), descriptors()
    rate = line_rate(kbps) if type(kbps) is int and -2**31 <= kbps < 2**31 else None
    if type(kbps) is not int or not -2**31 <= kbps < 2**31 or not isinstance(timeout, (int, float)):
        expected = TypeError
    elif not 0 < timeout <= 10:
        expected = ValueError
    elif rate is None:
        expected = pytavik.ErrFatal
    else:
        expected = None
    try:
        link = pytavik.RS485(terminal.path, kbps, timeout=timeout)
    except Exception as e:  # noqa: BLE001 - judged below
        assert type(e) is expected, "RS485(%r, timeout=%r) raised %r" % (kbps, timeout, e)
        if expected is pytavik.ErrFatal:
            assert str(e) == "Unsupported exchange rate"
        assert terminal.settings() == before
        assert descriptors() == fds
        return
    assert expected is None, "RS485(%r, timeout=%r) opened" % (kbps, timeout)
    with link:
        assert terminal.settings()[4:6] == [SPEEDS[rate]] * 2
        assert link.timeout == timeout
    assert terminal.settings() == before
    assert descriptors() == fds


@pytest.fixture(scope="module")
def quiet_line(terminal):
    with pytavik.RS485(terminal.path, 115) as link:
        yield terminal, link


waits = st.one_of(st.floats(max_value=0.02), st.integers(-2, 0), st.sampled_from([0, 0.0, -0.0, 0.001]))


@settings(PROPERTIES, max_examples=100)
@given(timeout=st.one_of(waits, waits, not_numbers), by_keyword=st.booleans())
def test_read_data_arguments(quiet_line, timeout, by_keyword):
    terminal, link = quiet_line
    if not isinstance(timeout, (int, float)):
        expected = TypeError
    elif not timeout >= 0:
        expected = ValueError
    else:
        expected = None
    start = time.monotonic()
    try:
        got = link.readData(timeout=timeout) if by_keyword else link.readData(timeout)
    except Exception as e:  # noqa: BLE001 - judged below
        assert type(e) is expected, "readData(%r) raised %r" % (timeout, e)
    else:
        assert expected is None, "readData(%r) gave %r" % (timeout, got)
        assert got is None
        # It waits its whole timeout (a bound from below only: a busy
        # machine can only make it later).
        assert time.monotonic() - start >= timeout - 0.001
    # Nothing ever goes out.
    os.set_blocking(terminal.master, False)
    with pytest.raises(BlockingIOError):
        os.read(terminal.master, 1)
