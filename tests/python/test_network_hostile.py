"""Network lines against hostile servers, each a scripted server in its own
process (netpeer.py): every call ends within the link's documented bound (its
reply deadline and the time to send its request) with the documented error,
and the client's memory and descriptors stay flat over many calls.  A reset,
a broken pipe and an orderly close are one event: ErrDisconnected."""
import errno
import os
import time

import pytest

import pytavik
from parts import collect, open_fds

# What a loaded machine may add to a call's bound, in seconds.
MARGIN = 1.0
# Growth of this process allowed over a row's calls, after its first ones.
MEMORY_SLACK = 24 << 20

RATES = {115: 115200, 230: 230400, 460: 460800, 921: 921600}


def call_bound(window, kbps):
    """The documented bound of one call: its reply deadline (25 windows, or a
    window and 8 full frames on a slow line), and the time to send its
    request and an END, each bounded by twice its time on the line and
    100 ms."""
    frame = 128 * 12 / RATES[kbps]
    return max(25 * window, window + 8 * frame) + 2 * (2 * frame + 0.1)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGESIZE")


def signalled(e):
    """A call that heard no answer, or a damaged one."""
    return isinstance(e, pytavik.ErrSignal) and str(e) in ("DSC", "EER")


def no_reader(e):
    """A server that reads nothing of what we send it: the request could not
    go out, or its Telnet answers piled up past the bound and the link ended."""
    return (isinstance(e, pytavik.ErrFatal) and not isinstance(e, pytavik.ErrDisconnected)
            and (e.errno == errno.ENOBUFS and "reads nothing" in str(e)
                 or e.errno == errno.ETIMEDOUT and str(e).startswith("Line takes no output")))


def unanswered_or_no_reader(e):
    return signalled(e) or no_reader(e)


# A server that keeps the link but misbehaves: (mode, options, scheme,
# window, rate, calls, the outcomes a call may have).
ON_ONE_LINK = {
    "endless data": ("flood", (), "socket", 0.002, 921, 100, signalled),
    "endless data, the default window": ("flood", (), "socket", None, 115, 2, signalled),
    "endless data (RFC 2217)": ("flood", ("--telnet",), "rfc2217", 0.002, 921, 100, signalled),
    "a byte every 3 ms": ("trickle", (), "socket", 0.01, 115, 12, signalled),
    "option requests that never read": ("options", (), "rfc2217", 0.002, 921, 2000,
                                        unanswered_or_no_reader),
    "a subnegotiation without end": ("endless-sb", (), "rfc2217", 0.002, 921, 100, signalled),
}


@pytest.mark.parametrize("row", list(ON_ONE_LINK))
def test_calls_end_within_their_bound_against_a_hostile_server(netpeer, row):
    mode, options, scheme, window, kbps, calls, expected = ON_ONE_LINK[row]
    peer = netpeer(mode, *options)
    fds = open_fds()
    kwargs = {} if window is None else {"timeout": window}
    link = pytavik.RS485(peer.url(scheme), kbps, **kwargs)
    bound = call_bound(link.timeout, kbps) + MARGIN
    longest, outcomes, ended = 0.0, set(), None
    base = None
    for i in range(calls):
        if i == min(20, calls // 2):
            collect()
            base = rss()
        started = time.monotonic()
        try:
            link.askWord(1, 0x12)
            outcome = "answered"
        except (pytavik.ErrSignal, pytavik.ErrFatal) as e:
            assert expected(e), "call %d: %r" % (i, e)
            outcome = "%s %s" % (type(e).__name__, e)
            if ended is not None:
                assert outcome == ended, "the link ended, then said otherwise"
            elif getattr(e, "errno", None) == errno.ENOBUFS:
                ended = outcome
        longest = max(longest, time.monotonic() - started)
        outcomes.add(outcome)
    collect()
    grown = rss() - base
    link.close()
    assert "answered" not in outcomes
    assert longest < bound, "a call took %.2f s (bound %.2f s with the margin)" % (longest, bound)
    assert grown < MEMORY_SLACK, "grew by %d KiB over %d calls" % (grown >> 10, calls)
    assert open_fds() == fds
    if mode == "options":
        assert ended is not None, "the link went on with its answers piling up: %s" % outcomes


# The connection ends: (mode, options, scheme, the message).
ENDINGS = {
    "reset before a call": ("reset-before", (), "socket", "The server reset the connection"),
    "closed before a call": ("close-before", (), "socket", "The server closed the connection"),
    "reset during a call": ("reset-during", (), "socket", "The server reset the connection"),
    "closed during a call": ("close-during", (), "socket", "The server closed the connection"),
    "reset before a call (RFC 2217)": ("reset-before", ("--telnet",), "rfc2217",
                                       "The server reset the connection"),
    "closed before a call (RFC 2217)": ("close-before", ("--telnet",), "rfc2217",
                                        "The server closed the connection"),
    "reset during a call (RFC 2217)": ("reset-during", ("--telnet",), "rfc2217",
                                       "The server reset the connection"),
    "closed during a call (RFC 2217)": ("close-during", ("--telnet",), "rfc2217",
                                        "The server closed the connection"),
}
ERRNOS = {"reset": {errno.ECONNRESET}, "closed": {None, errno.EPIPE}}


@pytest.mark.parametrize("row", list(ENDINGS))
def test_a_connection_that_ends_is_a_disconnection(netpeer, row):
    mode, options, scheme, message = ENDINGS[row]
    peer = netpeer(mode, "--again", *options)
    fds = open_fds()
    window = 0.5
    bound = call_bound(window, 115) + MARGIN
    base = None
    for i in range(300):
        if i == 20:
            collect()
            base = rss()
        link = pytavik.RS485(peer.url(scheme), 115, timeout=window)
        if mode.endswith("-before"):
            peer.go_on()
            assert peer.line() == "gone"
        else:
            assert link.askWord(1, 0x12) == 0x1234
        for attempt in range(2):
            started = time.monotonic()
            with pytest.raises(pytavik.ErrDisconnected) as raised:
                link.askWord(1, 0x12)
            assert time.monotonic() - started < bound
            # the first call says what happened; every later one the same
            assert str(raised.value) == message, "attempt %d of connection %d" % (attempt, i)
            assert raised.value.errno in ERRNOS[message.split()[2]]
            assert raised.value.filename == peer.url(scheme)
        link.close()
    collect()
    assert rss() - base < MEMORY_SLACK
    assert open_fds() == fds


# The opening fails: (mode, exception, what its message holds, errno values).
IN_THE_OPENING = {
    "reset during the opening": ("reset-opening", pytavik.ErrDisconnected,
                                 "The server reset the connection during the opening: "
                                 "the port may still be in use", {errno.ECONNRESET}),
    "turned away during the opening": ("turn-away", pytavik.ErrDisconnected,
                                       "The server closed the connection during the opening: "
                                       "the port may still be in use", {None, errno.EPIPE}),
    "option requests from the start, never reading": ("options-at-once", pytavik.ErrFatal, "",
                                                      {errno.ENOBUFS, errno.ETIMEDOUT}),
}


@pytest.mark.parametrize("row", list(IN_THE_OPENING))
def test_an_opening_ends_within_its_connect_timeout(netpeer, row):
    mode, kind, message, errnos = IN_THE_OPENING[row]
    peer = netpeer(mode, "--again")
    fds = open_fds()
    connect_timeout = 1.0
    openings = 200 if kind is pytavik.ErrDisconnected else 20
    base = None
    for i in range(openings):
        if i == min(20, openings // 2):
            collect()
            base = rss()
        started = time.monotonic()
        with pytest.raises(kind) as raised:
            pytavik.RS485(peer.url("rfc2217"), 115, connectTimeout=connect_timeout)
        assert time.monotonic() - started < connect_timeout + MARGIN
        assert message in str(raised.value)
        assert raised.value.errno in errnos, raised.value
    collect()
    assert rss() - base < MEMORY_SLACK
    assert open_fds() == fds
