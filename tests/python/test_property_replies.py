"""Property: whatever bytes come back on the line (frames, signals,
garbage, END bytes, escapes, overlong runs, in pieces with small gaps), a
call ends within the reply deadline in its value or a documented exception,
with the trace and the counters telling what happened, and the object
stays usable.

A scripted device in its own process writes the reply; a sentinel request
after each example shows that the object still exchanges correctly."""
import itertools
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import outcomes
import pytavik
from conftest import ACK, ACW, ACY, NOD, data_reply, signal_reply, slip
from strategies import PROPERTIES, in_pieces, replies

# The silence window: well above the gaps inside a reply (at most 3 ms), and
# short enough that the examples ending in silence stay cheap.  Not the
# default 10 ms: a busy machine may hold the device process that long.
WINDOW = 0.1
DEADLINE = 25 * WINDOW
# What a busy machine may add to a call on top of the reply deadline.
SLACK = 5.0

CALLS = {
    "askByte": ((1, 0x10), b"\x01\x10"),
    "askWord": ((1, 0x12), b"\x01\x12"),
    "askLong": ((1, 0x14), b"\x01\x14"),
    "askData": ((1, 0x16), b"\x01\x16"),
    "askRaw": ((b"\x01\x17\xc0",), b"\x01\x17\xc0"),
    "sendSimpleCommand": ((2, 0x20), b"\x02\x20"),
    "sendByteCommand": ((2, 0x21, 0xDB), b"\x02\x21\xdb"),
    "sendWordCommand": ((2, 0x22, 0x1234), b"\x02\x22\x34\x12"),
    "sendData": ((2, b"ab"), b"\x02\x02ab"),
}


def fitting(method):
    """Frames that answer method as it asks."""
    if method.startswith("send"):
        return st.sampled_from([ACK, ACY, ACW]).map(signal_reply)
    width = {"askByte": 1, "askWord": 2, "askLong": 3}.get(method)
    frames = st.builds(data_reply, st.binary(min_size=width or 0, max_size=width or 31),
                       st.binary(min_size=2, max_size=2))
    return st.one_of(frames, st.just(signal_reply(NOD))) if method == "askData" else frames


@st.composite
def calls(draw):
    """A method, the reply bytes, and the pieces they come in."""
    method = draw(st.sampled_from(sorted(CALLS)))
    reply = draw(replies(fitting(method)))
    return method, reply, draw(in_pieces(reply))


@pytest.fixture(scope="module")
def link(peer):
    with pytavik.RS485(peer.path, 115, timeout=WINDOW) as x:
        yield x


sentinels = itertools.count()


def still_usable(peer, link):
    """A sentinel exchange gets its answer.  A busy machine may make the
    device miss the window (DSC), or let bytes of the example's reply in
    behind the flush (EER): then it is tried again; a wrong answer never
    passes."""
    for _ in range(3):
        marker = b"\x7f\xfd" + next(sentinels).to_bytes(4, "little")
        peer.clear()
        peer.answer(data_reply(b"ok"))
        try:
            answer = link.askRaw(marker)
        except pytavik.ErrSignal as e:
            assert str(e) in ("DSC", "EER")
            answer = None
        peer.requests_until(slip(marker))
        if answer is not None:
            assert answer == b"ok"
            return
    pytest.fail("the object answered no sentinel after %r" % link.trace)


@settings(PROPERTIES, max_examples=200)
@given(call=calls())
def test_any_reply_ends_in_a_value_or_a_documented_error(peer, link, call):
    method, reply, pieces = call
    args, payload = CALLS[method]
    exchange = outcomes.Exchange(reply)
    expected = outcomes.result(method, exchange)

    for attempt in range(3):
        sent, fails = link.sentCount, link.failCount
        peer.answer_pieces(pieces)
        start = time.monotonic()
        try:
            got = getattr(link, method)(*args)
        except Exception as e:  # noqa: BLE001 - judged below
            got = e
        took = time.monotonic() - start
        assert peer.request() == slip(payload)  # and the whole reply is out
        assert took < DEADLINE + SLACK

        if isinstance(expected, outcomes.Raises):
            matched = expected.matches(got)
        else:
            matched = not isinstance(got, Exception) and got == expected and type(got) is type(expected)
        if matched:
            break
        # Only a device process held up by a busy machine may turn the
        # outcome into silence; the next attempt then gets it right.
        assert isinstance(got, pytavik.ErrSignal) and str(got) == "DSC", \
            "%s got %r for %r, not %r" % (method, got, reply, expected)
        still_usable(peer, link)
    else:
        pytest.fail("%s got DSC three times for %r, not %r" % (method, reply, expected))

    assert link.trace == outcomes.trace(payload, exchange)
    assert link.sentCount == sent + 1
    assert link.failCount == fails + outcomes.fails(method, exchange)
    still_usable(peer, link)
