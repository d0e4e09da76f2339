"""Replies matched to their requests (matchReply), the link never one reply
behind after an outcome it refused, and no end of file on a live line."""
import math
import threading
import time

import pytest

import pytavik
from conftest import GENEROUS, ScriptedPeer, data_reply, slip
from pytavik_tools.emulator import running

# What device 1 of the emulator's default bus answers.
NAME, SERIAL = b"EMU-SENSOR-1", 4660


def stream_frame(tag, sequence, samples):
    header = bytes([tag | sequence << 5, 0])
    return slip(header + b"".join(s.to_bytes(2, "little") for s in samples))


@pytest.fixture
def device():
    p = ScriptedPeer()
    yield p
    p.close()


def link_on(device, match):
    return pytavik.RS485(device.path, 115, timeout=GENEROUS, matchReply=match)


@pytest.mark.parametrize("match", [True, False])
def test_stream_frame_ahead_of_a_reply(device, match):
    """A stream frame 2 ms ahead of askWord's reply.  With matchReply the
    word is right and the frame comes from readData; without it the frame
    is taken for the reply and refused, and the next call still gets its own
    answer, not the word that came late."""
    samples = list(range(100, 162))
    device.answer_pieces([stream_frame(5, 1, samples), 2, data_reply(SERIAL.to_bytes(2, "little"), b"\x01\x12")])
    device.answer(data_reply(NAME, b"\x01\x16"))
    with link_on(device, match) as link:
        assert link.matchReply is match
        if match:
            assert link.askWord(1, 0x12) == SERIAL
            assert link.strayCount == 1
            tag, number, got = link.readData(timeout=GENEROUS)
            assert (tag, number, list(got)) == (5, 1, samples)
        else:
            with pytest.raises(pytavik.ErrSignal) as raised:
                link.askWord(1, 0x12)
            assert str(raised.value) == "EER"
            assert link.failCount == 1
        assert link.askData(1, 0x16) == NAME
        assert link.failCount == (0 if match else 1)


def test_repeated_replies_with_match_reply(device):
    """A device that sends every reply twice, 3 ms apart: the repeat comes
    after the next request, and is never its answer."""
    for k in range(1, 11):
        reply = data_reply(bytes([k]), bytes([1, k]))
        device.answer_pieces([reply, 3, reply])
    with link_on(device, True) as link:
        assert [link.askByte(1, k) for k in range(1, 11)] == list(range(1, 11))
        assert link.strayCount <= 10
        assert link.failCount == 0


def test_repeated_replies_while_another_device_streams(device):
    """Device 1 sends every word reply a second time, 3 ms later, while a
    stream of tag 5 goes on: a stream frame comes ahead of each reply and
    another behind its repeat.  Every askWord is right, every stream frame
    is read and numbered right, and no repeat reaches the stream: there is
    no frame of tag 1."""
    calls = 100
    for k in range(calls):
        reply = data_reply(k.to_bytes(2, "little"), b"\x01\x12")
        device.answer_pieces([stream_frame(5, (2 * k + 1) & 3, [k]), reply, 3, reply, 2,
                              stream_frame(5, (2 * k + 2) & 3, [k + 1000])])
    frames = []
    with link_on(device, True) as link:
        for k in range(calls):
            assert link.askWord(1, 0x12) == k
            # The two frames of this turn; the repeat comes between them.
            for _ in range(2):
                got = link.readData(timeout=10.0)
                assert got is not None, "a stream frame was lost"
                frames.append((got[0], got[1], list(got[2])))
        assert link.readData(timeout=0.1) is None
        assert link.failCount == 0
        # Every repeat was dropped and counted (and some stream frames that
        # came during a call were kept and counted too).
        assert 2 * calls <= link.strayCount <= 3 * calls
    assert frames == [(5, n + 1, [n // 2 + (1000 if n % 2 else 0)]) for n in range(2 * calls)]


_full_frames = {}


def full_frame(n):
    """Frame n of a stream of tag 5 with 62 samples, the most a frame holds:
    128 bytes on the line, nothing escaped.  Its samples carry n (modulo 150)
    in their high byte and their index in the low one."""
    key = (n % 150, (n + 1) & 3)
    if key not in _full_frames:
        samples = b"".join(bytes([i, 0x20 + key[0]]) for i in range(62))
        _full_frames[key] = next(f for f in (slip(bytes([5 | key[1] << 5, spare]) + samples) for spare in range(256))
                                 if len(f) == 128)
    return _full_frames[key]


def frame_ids(got):
    """The n (modulo 150) of each frame readData returned, checking its samples."""
    ids = []
    for tag, _, samples in got:
        assert tag == 5 and len(samples) == 62
        n = (samples[0] >> 8) - 0x20
        assert list(samples) == [(0x20 + n) << 8 | i for i in range(62)]
        ids.append(n)
    return ids


def test_every_stream_frame_ahead_of_the_answers_is_delivered(device):
    """Two frames of 62 samples ahead of every answer, 100 calls: every
    answer is right and readData delivers all 200 frames, numbered on."""
    calls = 100
    for k in range(calls):
        device.answer_pieces([full_frame(2 * k), full_frame(2 * k + 1),
                              data_reply(k.to_bytes(2, "little"), b"\x01\x12")])
    got = []
    with link_on(device, True) as link:
        for k in range(calls):
            assert link.askWord(1, 0x12) == k
            got += [link.readData(timeout=GENEROUS) for _ in range(2)]
        assert link.readData(timeout=0.05) is None
        assert (link.strayCount, link.overrunCount, link.failCount) == (2 * calls, 0, 0)
    assert frame_ids(got) == [n % 150 for n in range(2 * calls)]
    assert [number for _, number, _ in got] == list(range(1, 2 * calls + 1))


def kept_frames(window):
    """The full frames a link keeps for readData: what 921600 bit/s (92160
    bytes a second) carries during its longest call, the reply deadline (25
    windows here) and the longest send of a request at 115200 bit/s (twice a
    128-byte frame's time at 12 bits a byte, and 100 ms)."""
    longest = 25 * window + 2 * 128 * 12 / 115200 + 0.1
    return math.ceil(longest * 92160) // 128


def test_past_the_bound_the_oldest_frames_go(device):
    """More frames come during a call than a link keeps: the oldest go,
    counted in overrunCount and not again in strayCount, and readData
    delivers the newest, in order."""
    room = kept_frames(GENEROUS)
    sent = room + 300
    device.answer_pieces([b"".join(full_frame(n) for n in range(sent)),
                          data_reply(b"\x34\x12", b"\x01\x12")])
    with link_on(device, True) as link:
        assert link.askWord(1, 0x12) == 0x1234
        assert (link.strayCount, link.overrunCount) == (sent, sent - room)
        got = []
        while True:
            frame = link.readData()
            if frame is None:
                break
            got.append(frame)
        assert (link.strayCount, link.overrunCount, link.failCount) == (sent, sent - room, 0)
    assert frame_ids(got) == [n % 150 for n in range(sent - room, sent)]
    numbers = [number for _, number, _ in got]
    assert numbers == list(range(numbers[0], numbers[0] + room))


def test_stream_tags_name_the_stream(device):
    """streamTags: only frames of those tags are kept while a call waits and
    delivered by readData; the others are dropped and counted."""
    device.answer_pieces([stream_frame(3, 1, [1]), stream_frame(4, 1, [2]),
                          data_reply(SERIAL.to_bytes(2, "little"), b"\x01\x12"), stream_frame(4, 2, [3]),
                          stream_frame(3, 2, [4])])
    with pytavik.RS485(device.path, 115, timeout=GENEROUS, matchReply=True, streamTags={3}) as link:
        assert link.streamTags == frozenset({3})
        assert link.askWord(1, 0x12) == SERIAL
        got = [link.readData(timeout=GENEROUS) for _ in range(2)]
        assert [(tag, number, list(samples)) for tag, number, samples in got] == [(3, 1, [1]), (3, 2, [4])]
        # Tag 3's first frame kept, tag 4's two dropped; tag 3's second is
        # counted too when it comes in the same read as the answer.
        assert link.strayCount in (3, 4)
        link.streamTags = None
        assert link.streamTags is None
        link.streamTags = range(30, 32)
        assert link.streamTags == frozenset({30, 31})
    assert link.streamTags == frozenset({30, 31})    # readable once closed


@pytest.mark.parametrize("tags, error", [
    (5, TypeError), ("35", TypeError), (b"\x05", TypeError), ([32], ValueError), ([-1], ValueError),
    ([1.0], TypeError), ([True], TypeError), ([2**70], ValueError),
])
def test_stream_tags_are_ints_from_0_to_31(device, tags, error):
    with pytest.raises(error, match="streamTags"):
        pytavik.RS485(device.path, 115, streamTags=tags)
    with link_on(device, False) as link:
        with pytest.raises(error, match="streamTags"):
            link.streamTags = tags
        assert link.streamTags is None


def test_match_reply_is_a_property(device):
    with link_on(device, False) as link:
        assert (link.matchReply, link.strayCount) == (False, 0)
        link.matchReply = True
        assert link.matchReply is True
        with pytest.raises(TypeError):
            pytavik.RS485(device.path, 115, matchReply=1)
    assert (link.matchReply, link.strayCount) == (True, 0)


def test_two_openers_never_see_an_end_of_file(device):
    """Two objects on one port, neither claiming it: each wakes for the
    other's replies, which the other may read first.  That is no input, not
    an end of file."""
    calls = 150
    device.answer(*[data_reply(b"\x34\x12")] * (2 * calls))
    links = [pytavik.RS485(device.path, 115, timeout=0.05) for _ in range(2)]
    fatal = []

    def ask(link):
        for _ in range(calls):
            try:
                link.askWord(1, 0x10)
            except pytavik.ErrSignal:
                pass  # the other object may take the reply
            except pytavik.ErrFatal as e:
                fatal.append(str(e))

    threads = [threading.Thread(target=ask, args=(link,)) for link in links]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for link in links:
        link.close()
    assert fatal == []


def test_queries_beside_a_streaming_device():
    """The emulator's default bus with device 3 streaming: queries of device
    1 for 20 s get only their own answers."""
    wrong, answered = [], 0
    with running() as path, pytavik.RS485(path, 115, timeout=GENEROUS, matchReply=True) as link:
        assert link.sendSimpleCommand(3, 64) == pytavik.RS485.DONE  # start streaming
        end = time.monotonic() + 20
        calls = 0
        while time.monotonic() < end:
            calls += 1
            try:
                if calls % 3 == 0:
                    got, expected = link.askWord(1, 0x12), SERIAL
                else:
                    got, expected = link.askData(1, 0x16), NAME
            except pytavik.ErrSignal:
                continue
            answered += 1
            if got != expected:
                wrong.append(got)
            link.readData()  # the frames kept for it
    assert wrong == []
    assert answered > 0
