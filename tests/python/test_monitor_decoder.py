"""The bus monitor's decoder: what each frame heard is taken for, pairing,
damaged frames, the summary, and (properties) any bytes a bus may carry."""
import json

import pytest
from hypothesis import given
from hypothesis import strategies as st

import pytavik
from conftest import crc8, data_reply, signal_reply, slip
from strategies import PROPERTIES, data_frames, garbage, overlong, short_frames

from pytavik_tools import monitor, wire

W = monitor.WINDOW


def decode(*reads, window=W, stream_tags=None, end="last"):
    """Events of (time, bytes) reads, (time, None) where the line is seen
    silent up to then, the input closed at ``end`` (default:
    the time of the last read; None: unlimited silence)."""
    if end == "last":
        end = reads[-1][0] if reads else 0.0
    d = monitor.Decoder(window, stream_tags, pytavik.signals)
    events = []
    for t, data in reads:
        events += d.expire(t) if data is None else d.feed(data, t)
    return events + d.close(end), d


def kinds(events):
    return [e.kind for e in events]


REQ = slip(b"\x01\x10")


# (what, reads, expected [(kind, fields)...])
CASES = [
    ("request and data reply",
     [(0.0, REQ), (0.0004, data_reply(b"\x2a", b"\x01\x10"))],
     [("request", dict(address=1, command=0x10, arguments=b"", frame=b"\x01\x10" + bytes([crc8(b"\x01\x10")]))),
      ("reply", dict(address=1, command=0x10, data=b"\x2a", response=0.0004))]),
    ("word command and ACK",
     [(1.0, slip(b"\x02\x22\x34\x12")), (1.001, signal_reply(0x87))],
     [("request", dict(address=2, command=0x22, arguments=b"\x34\x12")),
      ("signal", dict(address=2, code=0x87, abbreviation="ACK", meaning="Successful data transmission",
                      response=0.001))]),
    ("data block request and ACW",
     [(0.0, slip(b"\x02\x04abcd")), (0.002, signal_reply(0xD2))],
     [("request", dict(address=2, command=4, arguments=b"abcd")),
      ("signal", dict(abbreviation="ACW", meaning="Command can't be executed now"))]),
    ("signal escaped on the line (0xC0)",
     [(0.0, REQ), (0.001, b"\xdb\xdc\xc0")],
     [("request", {}), ("signal", dict(code=0xC0, abbreviation=None, meaning=None, raw=b"\xdb\xdc\xc0"))]),
    ("stream frame by its shape",
     [(0.0, slip(b"\x25\x00\x34\x12\x78\x56"))],
     [("stream", dict(tag=5, sequence=1, number=1, samples=[0x1234, 0x5678], address=None))]),
    ("stream numbers across a lost frame",
     [(0.0, slip(b"\x25\x00\x01\x00\x02\x00")), (0.02, slip(b"\x65\x00\x01\x00\x02\x00")),
      (0.04, slip(b"\x05\x00\x01\x00\x02\x00"))],
     [("stream", dict(number=1)), ("stream", dict(number=3, sequence=3)), ("stream", dict(number=4))]),
    ("no reply: DSC once silence beyond the window is seen",
     [(0.0, REQ), (0.005, None), (0.011, None), (0.5, slip(b"\x02\x10"))],
     [("request", dict(address=1)), ("dsc", dict(address=1, command=0x10, time=0.011)),
      ("request", dict(address=2))]),
    ("a reply after the silence answers nothing",
     [(0.0, REQ), (0.02, None), (0.5, signal_reply(0x87))],
     [("request", {}), ("dsc", {}), ("signal", dict(address=None, response=None))]),
    ("a reply read late, with no silence seen, answers",
     [(0.0, REQ), (0.5, signal_reply(0x87))],
     [("request", {}), ("signal", dict(address=1, response=0.5))]),
    ("a reply under way when the window ends answers",
     [(0.0, REQ), (0.008, b"\x01\x10"), (0.015, None), (0.016, b"\x2a\xea\xc0")],
     [("request", {}), ("reply", dict(address=1, data=b"\x2a", response=0.016))]),
    ("bad CRC answering a request",
     [(0.0, REQ), (0.001, b"\x01\x10\x2a\x00\xc0")],
     [("request", {}), ("damaged", dict(reason="bad CRC", address=1, raw=b"\x01\x10\x2a\x00\xc0"))]),
    ("too short: 0x80 is no signal",
     [(0.0, b"\x80\xc0")],
     [("damaged", dict(reason="too short", raw=b"\x80\xc0", frame=b"\x80"))]),
    ("too short: a byte and its own CRC",
     [(0.0, b"\x01\x07\xc0")],
     [("damaged", dict(reason="too short"))]),
    ("unfinished: a reply that stops",
     [(0.0, REQ), (0.001, b"\x01\x10\x2a"), (0.02, None)],
     [("request", {}), ("damaged", dict(reason="unfinished", raw=b"\x01\x10\x2a", time=0.001, address=1)),
      ("dsc", dict(address=1))]),
    ("unfinished: silence inside a frame parts it from the next",
     [(0.0, b"\x41\x42"), (0.1, None), (0.5, REQ)],
     [("damaged", dict(reason="unfinished", raw=b"\x41\x42", time=0.0)), ("request", dict(time=0.5))]),
    ("too long: 128 bytes without END",
     [(0.0, b"\x55" * 130 + b"\xc0")],
     [("damaged", dict(reason="too long", raw=b"\x55" * 128)), ("damaged", dict(reason="too short"))]),
    ("idle END bytes go with the next frame",
     [(0.0, b"\xc0\xc0" + REQ)],
     [("request", dict(raw=b"\xc0\xc0" + REQ))]),
    ("a frame in pieces takes the time of its END",
     [(0.0, REQ[:1]), (0.003, REQ[1:])],
     [("request", dict(time=0.003))]),
]


@pytest.mark.parametrize("reads, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_decoder_cases(reads, expected):
    events, _ = decode(*reads)
    assert kinds(events) == [k for k, _ in expected]
    for event, (_, fields) in zip(events, expected):
        for name, value in fields.items():
            assert getattr(event, name) == value, (name, event)


def test_stream_tags_given():
    """With tags given, a one-sample frame of such a tag is a stream frame;
    a frame of another tag is a request."""
    one = slip(b"\x45\x00\x07\x00")
    other = slip(b"\x46\x00\x07\x00\x08\x00")
    events, _ = decode((0.0, one), (0.5, other), stream_tags=[5])
    assert kinds(events) == ["stream", "request"]
    assert events[0].samples == [7] and events[0].number == 2


def test_close_leaves_a_young_request_unanswered():
    events, _ = decode((1.0, REQ), end=1.0 + W / 2)
    assert kinds(events) == ["request"]
    events, _ = decode((1.0, REQ), end=1.0 + 2 * W)
    assert kinds(events) == ["request", "dsc"]


def test_summary_counts_and_times():
    reads = [(0.0, REQ), (0.001, data_reply(b"\x2a", b"\x01\x10")),
             (0.1, slip(b"\x02\x20")), (0.1003, signal_reply(0x87)),
             (0.2, slip(b"\x02\x20")), (0.2005, signal_reply(0xD2)),
             (0.3, slip(b"\x03\x40")), (0.32, None),
             (0.4, slip(b"\x01\x10")), (0.4002, b"\x01\x10\x2a\x00\xc0"),
             (0.5, slip(b"\x25\x00\x01\x00\x02\x00")), (0.6, slip(b"\x05\x00\x01\x00\x02\x00"))]
    events, _ = decode(*reads)
    s = monitor.Summary()
    for e in events:
        s.add(e)
    d = s.as_dict(1.0)
    devices = {dev["address"]: dev for dev in d["devices"]}
    assert devices[1]["requests"] == 2 and devices[1]["replies"] == 1 and devices[1]["damaged"] == 1
    assert devices[1]["response"] == {"count": 1, "median": 0.001, "p99": 0.001, "max": 0.001}
    assert devices[2]["signals"] == {"ACK": 1, "ACW": 1}
    assert devices[2]["response"]["median"] == 0.0004 and devices[2]["response"]["max"] == 0.0005
    assert devices[3] == dict(address=3, requests=1, replies=0, signals={}, dsc=1, damaged=0, response=None)
    assert d["streams"] == [{"tag": 5, "frames": 2, "missed": 2}]
    assert d["frames"] == 11 and d["seconds"] == 1.0
    text = s.text(1.0)
    assert "ACK 1 ACW 1" in text and "stream tag 5: 2 frames, 2 missed" in text


def test_replay_gives_the_same_events(tmp_path):
    reads = [(0.0, REQ), (0.001, data_reply(b"\x2a", b"\x01\x10")), (0.05, b"\xc0" + slip(b"\x03\x40")),
             (0.07, None), (0.2, b"\x41"), (0.3, None), (0.4, REQ), (0.401, b"\x01\x10"), (0.45, None),
             (0.5, slip(b"\x25\x00\x01\x00\x02\x00")), (0.6, REQ)]
    events, _ = decode(*reads, end=0.605)
    lines = [json.dumps(e.as_dict()) for e in events]
    lines.append(json.dumps({"kind": "summary", "seconds": 0.605, "window": W * 1000}))
    path = tmp_path / "capture.jsonl"
    path.write_text("\n".join(lines) + "\n")
    assert list(monitor.replay(str(path), signals=pytavik.signals)) == events
    assert kinds(events) == ["request", "reply", "request", "dsc", "damaged", "request", "damaged", "dsc",
                             "stream", "request"]


@pytest.mark.parametrize("read_size", [64, 4096, 65536])
def test_a_megabyte_of_idle_ends_takes_bounded_memory(read_size):
    """A line idling with END bytes: whatever the reads, the decoder holds at
    most IDLE_KEPT of them (so each read costs its own length, not the whole
    run's), the next frame's raw keeps that many ahead of it, and the rest are
    counted."""
    d = monitor.Decoder(W, None, pytavik.signals)
    idle = b"\xc0" * (1 << 20)
    for data in (idle[i:i + read_size] for i in range(0, len(idle), read_size)):
        assert d.feed(data, 0.0) == []
        assert len(d._buf) <= monitor.IDLE_KEPT
    events = d.feed(REQ, 0.001) + d.close(0.5)
    assert kinds(events) == ["request", "dsc"]
    assert events[0].raw == b"\xc0" * monitor.IDLE_KEPT + REQ
    assert d.idle == len(idle) - monitor.IDLE_KEPT


@pytest.mark.parametrize("summary", [
    {"window": "10"}, {"window": True}, {"window": [10]}, {"window": -1},
    {"seconds": "0.6"}, {"seconds": {}}, {"seconds": float("inf")},
    {"stream_tags": 5}, {"stream_tags": ["5"]}, {"stream_tags": [32]}, {"stream_tags": [True]},
], ids=repr)
def test_replay_refuses_a_summary_of_the_wrong_type(summary):
    """A capture's summary line whose fields have the wrong type is refused
    with the line's number, as a frame line is, never a TypeError."""
    lines = [json.dumps({"time": 0.0, "kind": "request", "hex": "", "raw": REQ.hex()}),
             json.dumps(dict({"kind": "summary"}, **summary))]
    with pytest.raises(ValueError, match="^line 2: not a frame of a capture: "):
        list(monitor.replay(lines, signals=pytavik.signals))


# ------------------------------------------------------------------ properties

@st.composite
def reads(draw, content):
    """``content`` cut into reads at increasing times, some far apart."""
    data = draw(content)
    cuts = sorted(set(draw(st.lists(st.integers(0, len(data)), max_size=6))))
    out, last, t = [], 0, 0.0
    for cut in cuts + [len(data)]:
        t += draw(st.sampled_from([0.0, 0.0001, 0.003, 0.05]))
        if draw(st.booleans()):
            out.append((t, None))
        out.append((t, data[last:cut]))
        last = cut
    return out


anything = st.lists(st.one_of(garbage, data_frames, short_frames, overlong, st.binary(max_size=300),
                              st.sampled_from([REQ, signal_reply(0x87), b"\xdb", b"\xc0"])),
                    max_size=8).map(b"".join)


def dropped_ends(heard, total):
    """How many END bytes of ``total`` ``heard`` lacks, when it is ``total``
    less some of its END bytes, in order; None otherwise."""
    i = 0
    for b in total:
        if i < len(heard) and heard[i] == b:
            i += 1
        elif b != 0xC0:
            return None
    return len(total) - len(heard) if i == len(heard) else None


@PROPERTIES
@given(reads(anything))
def test_any_input_is_accounted_for(rs):
    """Never raises; every byte comes back in exactly one event's raw bytes,
    in order, but for the idle END bytes the decoder counts."""
    events, d = decode(*rs)
    heard = b"".join(e.raw for e in events)
    total = b"".join(data for _, data in rs if data is not None)
    assert dropped_ends(heard, total) == d.idle
    for e in events:
        assert e.kind in monitor.FRAME_KINDS + (monitor.DSC,)
        json.dumps(e.as_dict())
        e.text()


@pytest.mark.parametrize("reads, lines", [
    ([(0.0, REQ + data_reply(b"\x2a", b"\x01\x10"))],
     ["request  to 1: command 0x10", "reply    data [1] 2a  from 1 (0x10)"]),
    ([(0.0, REQ), (0.0004, data_reply(b"\x2a", b"\x01\x10"))],
     ["request  to 1: command 0x10", "reply    data [1] 2a  from 1 (0x10) in 400 us"]),
    ([(0.0, slip(b"\x02\x03\x01\x02\x03")), (0.001, signal_reply(0x87))],
     ["request  to 2: data [3] 01 02 03 (or command 0x03 with them as arguments)",
      "signal   ACK Successful data transmission  from 2 (0x03) in 1000 us"]),
    ([(0.0, slip(b"\x02\x22\x34\x12")), (0.001, signal_reply(0x87))],
     ["request  to 2: command 0x22 arguments 34 12",
      "signal   ACK Successful data transmission  from 2 (0x22) in 1000 us"]),
], ids=["same read", "two reads", "data block", "word command"])
def test_the_lines_say_what_the_wire_tells(reads, lines):
    """An answer read together with its request has no measured time (no
    "in 0 us"); a request whose second byte counts the bytes after it reads
    as the data block it likely is."""
    events, _ = decode(*reads)
    assert [e.text()[len("%12.6f  %-30s " % (0, "")):] for e in events] == lines


@PROPERTIES
@given(anything, st.lists(st.integers(0, 400), max_size=8))
def test_cut_up_input_gives_the_same_events(data, cuts):
    whole, _ = decode((0.0, data))
    pieces, last = [], 0
    for cut in sorted(set(c for c in cuts if c <= len(data))) + [len(data)]:
        pieces.append((0.0, data[last:cut]))
        last = cut
    assert decode(*pieces)[0] == whole


well_formed = st.one_of(
    data_frames.map(lambda f: (f, "data")),
    st.sampled_from([0x87, 0xA5, 0xB4, 0xC3, 0xD2, 0x84, 0x96, 0x81, 0xC0, 0xDB, 0xFF]).map(
        lambda c: (signal_reply(c), "signal")))


@PROPERTIES
@given(st.one_of(garbage, overlong, st.binary(max_size=300)), st.booleans(), well_formed,
       st.integers(0, 3))
def test_frame_after_garbage_is_never_lost(junk, by_end, frame_and_kind, ends):
    """Garbage, then an END or a silence, then a well-formed frame: the frame
    comes back whole."""
    frame, how = frame_and_kind
    if by_end:
        rs = [(0.0, junk + b"\xc0" + b"\xc0" * ends + frame)]
    else:
        rs = [(0.0, junk), (0.5, None), (1.0, b"\xc0" * ends + frame)]
    events, _ = decode(*rs)
    last = [e for e in events if e.kind != monitor.DSC][-1]
    assert last.raw.endswith(frame)
    assert last.kind == "signal" if how == "signal" else last.kind in ("request", "reply", "stream")
    assert last.frame == bytes(wire.decode(frame))


@PROPERTIES
@given(reads(anything))
def test_any_capture_replays_the_same(rs):
    """What was heard, recorded as JSON lines, comes back the same."""
    events, _ = decode(*rs)
    lines = [json.dumps(e.as_dict()) for e in events]
    lines.append(json.dumps({"kind": "summary", "seconds": rs[-1][0], "window": W * 1000}))
    assert list(monitor.replay(lines, signals=pytavik.signals)) == events
