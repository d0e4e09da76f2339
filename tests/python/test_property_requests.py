"""Property: whatever a caller passes, each method either sends exactly the
request its layout gives (and returns what the device's answer says), or
raises TypeError or ValueError and sends nothing.

A scripted device in its own process answers and records every frame.  A
sentinel request, unique to each example, follows every call: the frames
the device received before it are exactly what the call sent."""
import itertools

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import outcomes
import pytavik
from conftest import ACK, ACW, ACY, GENEROUS, data_reply, signal_reply, slip
from strategies import PROPERTIES, buffer_arguments, numbers

ARGUMENTS = {
    "askByte": ("address", "command"),
    "askWord": ("address", "command"),
    "askLong": ("address", "command"),
    "askData": ("address", "command"),
    "askRaw": ("bytes",),
    "sendSimpleCommand": ("address", "command"),
    "sendByteCommand": ("address", "command", "argument"),
    "sendWordCommand": ("address", "command", "argument"),
    "sendData": ("address", "bytes"),
}


@st.composite
def calls(draw):
    """A method, its arguments, and whether they go by keyword."""
    method = draw(st.sampled_from(sorted(ARGUMENTS)))
    args = tuple(draw(buffer_arguments if name == "bytes" else numbers) for name in ARGUMENTS[method])
    return method, args, draw(st.booleans())


@st.composite
def answers(draw, method):
    """A well-formed answer to method and the result it must give."""
    if method.startswith("send"):
        code = draw(st.sampled_from([ACK, ACY, ACW]))
        return signal_reply(code), pytavik.RS485.BUSY if code == ACW else pytavik.RS485.DONE
    width = {"askByte": 1, "askWord": 2, "askLong": 3}.get(method)
    data = draw(st.binary(min_size=width or 0, max_size=width or 31))
    if width:
        return data_reply(data), int.from_bytes(data, "little", signed=method == "askLong")
    return data_reply(data), data


@pytest.fixture(scope="module")
def link(peer):
    with pytavik.RS485(peer.path, 115, timeout=GENEROUS) as x:
        yield x


sentinels = itertools.count()


def sentinel(peer, link):
    """Sends a request no example sends; returns the frames the device got
    before it."""
    marker = b"\x7f\xfe" + next(sentinels).to_bytes(4, "little")
    peer.clear()
    peer.answer(data_reply(b"ok"))
    assert link.askRaw(marker) == b"ok"
    return peer.requests_until(slip(marker))


@settings(PROPERTIES, max_examples=400)
@given(call=calls(), data=st.data())
def test_a_call_sends_its_request_or_nothing(peer, link, call, data):
    method, args, by_keyword = call
    try:
        payload, refused = outcomes.request(method, args), None
    except outcomes.Refused as r:
        payload, refused = None, r.kind
    reply, expected = data.draw(answers(method), label="answer")

    sent = link.sentCount
    if payload is not None:
        peer.answer(reply)
    bound = getattr(link, method)
    try:
        got = bound(**dict(zip(ARGUMENTS[method], args))) if by_keyword else bound(*args)
    except Exception as e:  # noqa: BLE001 - judged below
        got = e
    before = sentinel(peer, link)

    if refused is not None:
        assert type(got) is refused, "%s%r gave %r" % (method, args, got)
        assert before == [], "a refused call sent %r" % before
        assert link.sentCount == sent + 1  # the sentinel alone
    else:
        assert not isinstance(got, Exception), "%s%r raised %r" % (method, args, got)
        assert before == [slip(payload)]
        assert got == expected and type(got) is type(expected)
        assert link.sentCount == sent + 2
