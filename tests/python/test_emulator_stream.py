"""Stream frames: bursts, free running, sequence numbers, lost and damaged
frames, the 128-byte limit, and requests answered while streaming."""

import os
import select
import time

import pytest

from test_emulator_helpers import ACK, Client, crc8, frame, unslip

from pytavik_tools import emulator
from pytavik_tools.emulator import config, server

S, LOSSY, BIG, FAST = 0x50, 0x51, 0x52, 0x53

BUS = {"devices": [
    {"address": S, "stream": {"tag": 5, "samples": 4, "rate": 200, "values": {"count": {}}},
     "commands": {
         "start": {"id": 0x40, "kind": "send_simple", "stream": "start"},
         "stop": {"id": 0x41, "kind": "send_simple", "stream": "stop"},
         "burst": {"id": 0x42, "kind": "send_byte", "stream": "burst"},
         "burst3": {"id": 0x43, "kind": "send_simple", "stream": "burst", "frames": 3},
     }},
    {"address": LOSSY, "stream": {"tag": 9, "samples": 2, "values": {"count": {}},
                                  "drop_every": 3, "damage_every": 4, "byte1": 0x77},
     "commands": {"burst": {"id": 0x42, "kind": "send_word", "stream": "burst"}}},
    {"address": BIG, "stream": {"tag": 31, "samples": 62, "values": [0xC0C0, 0xDBDB]},
     "commands": {"burst": {"id": 0x42, "kind": "send_byte", "stream": "burst"}}},
    {"address": FAST, "stream": {"tag": 1, "samples": 10, "rate": 500,
                                 "values": {"sine": {"period": 0.1, "amplitude": 1000, "offset": 0}}},
     "commands": {
         "start": {"id": 0x40, "kind": "send_simple", "stream": "start"},
         "stop": {"id": 0x41, "kind": "send_simple", "stream": "stop"},
         "get": {"id": 0x44, "kind": "ask_byte", "value": 7},
     }},
]}


class StreamFrame:
    def __init__(self, raw):
        self.raw = raw
        d = unslip(raw)
        self.ok = len(d) >= 3 and crc8(d) == 0
        self.tag = d[0] & 0x1F
        self.seq = (d[0] >> 5) & 3
        self.bit7 = d[0] >> 7
        self.byte1 = d[1]
        body = d[2:-1]
        self.samples = [body[i] | body[i + 1] << 8 for i in range(0, len(body) - 1, 2)]


class Reader:
    """Counts frames the way the host's stream reader does."""

    def __init__(self):
        self.number = self.last = 0

    def take(self, f):
        if not f.ok:
            return None
        self.number += (f.seq - self.last) % 4
        self.last = f.seq
        return self.number


@pytest.fixture(scope="module")
def bus():
    with emulator.running(BUS) as path:
        with Client(path) as client:
            yield client


def command(client, payload, tag=None):
    """Send a command; return its signal, skipping stream frames of ``tag``."""
    client.flush()
    client.write(frame(payload))
    while True:
        got = client.read_frames(1, timeout=2.0)
        assert got, "no answer to %s" % payload.hex()
        d = unslip(got[0])
        if len(d) == 1:
            return d[0]
        assert StreamFrame(got[0]).ok and d[0] & 0x1F == tag, got[0]


def test_burst_sends_exactly_n_frames_after_the_ack(bus):
    bus.flush()
    bus.write(frame(bytes((S, 0x42, 5))))
    # like the host: one read as soon as the answer is there; the frames come
    # only after it has been taken, so none is lost behind the ACK's END
    r, _, _ = select.select([bus.fd], [], [], 2.0)
    assert r and os.read(bus.fd, 128) == b"\x87\xc0"
    frames = [StreamFrame(r) for r in bus.read_frames(5)]
    assert len(frames) == 5 and all(f.ok and f.tag == 5 and f.bit7 == 0 for f in frames)
    assert bus.read_frames(1, timeout=0.3) == []
    assert command(bus, bytes((S, 0x43))) == ACK
    frames += [StreamFrame(r) for r in bus.read_frames(3)]
    assert bus.read_frames(1, timeout=0.3) == []
    seqs = [f.seq for f in frames]
    assert seqs == [(seqs[0] + i) % 4 for i in range(8)]
    samples = [s for f in frames for s in f.samples]
    assert samples == list(range(samples[0], samples[0] + 32))


def test_frames_wait_for_a_slow_host_to_read_the_reply(bus):
    bus.flush()
    bus.write(frame(bytes((S, 0x42, 2))))
    time.sleep(0.2)     # a host held up on a busy machine before it reads
    r, _, _ = select.select([bus.fd], [], [], 2.0)
    assert r and os.read(bus.fd, 128) == b"\x87\xc0"
    frames = [StreamFrame(r) for r in bus.read_frames(2)]
    assert len(frames) == 2 and all(f.ok for f in frames)


def test_a_reply_counts_as_unread_from_the_moment_it_is_written():
    """Frames wait until the host has read the reply, which the emulator
    tells by the bytes still unread on the terminal.  The kernel moves what
    the master side writes into the terminal's input in the background: a
    count taken before that must not read as zero, or a frame follows the
    reply at once and a host that reads late loses it behind the reply's
    END (on a busy machine, one burst in a few hundred)."""
    srv = server.Server(config.parse('{"devices": []}'))
    srv.open()
    try:
        os.set_blocking(srv.slave, False)
        for _ in range(300):
            srv._current = b"\x87\xc0"
            assert srv._write_current()
            assert srv.terminal.unread() == 2
            assert os.read(srv.slave, 16) == b"\x87\xc0"
            assert srv.terminal.unread() == 0
    finally:
        srv.close()


def test_lost_and_damaged_frames(bus):
    # 12 frames generated: every 3rd dropped, every 4th with a wrong CRC
    assert command(bus, bytes((LOSSY, 0x42, 12, 0))) == ACK
    frames = [StreamFrame(r) for r in bus.read_frames(8)]
    assert bus.read_frames(1, timeout=0.3) == []
    assert [f.ok for f in frames] == [True, True, False, True, True, False, True, True]
    good = [f for f in frames if f.ok]
    assert {(f.tag, f.byte1) for f in good} == {(9, 0x77)}
    reader = Reader()
    assert [reader.take(f) for f in frames] == [1, 2, None, 5, 7, None, 10, 11]
    assert [f.samples for f in good] == [[0, 1], [2, 3], [8, 9], [12, 13], [18, 19], [20, 21]]


def test_frames_fit_128_bytes_on_the_line(bus):
    assert command(bus, bytes((BIG, 0x42, 2))) == ACK
    frames = bus.read_frames(2)
    for raw in frames:
        f = StreamFrame(raw)
        assert f.ok and f.tag == 31 and len(raw) <= 128
        assert 29 <= len(f.samples) < 62          # fewer samples: every byte escaped
    # the samples left out of a frame open the next one
    a, b = (StreamFrame(r).samples for r in frames)
    assert a[::2] == [0xC0C0] * len(a[::2]) and a[1::2] == [0xDBDB] * len(a[1::2])
    assert b[0] == (0xC0C0 if len(a) % 2 == 0 else 0xDBDB)


def test_free_running_start_and_stop(bus):
    assert command(bus, bytes((S, 0x40))) == ACK
    t0 = time.monotonic()
    frames = [StreamFrame(r) for r in bus.read_frames(40, timeout=3.0)]
    elapsed = time.monotonic() - t0
    assert len(frames) == 40 and all(f.ok and f.tag == 5 for f in frames)
    assert elapsed > 0.1                          # 200 frames per second, not all at once
    seqs = [f.seq for f in frames]
    assert seqs == [(seqs[0] + i) % 4 for i in range(40)]
    assert command(bus, bytes((S, 0x41)), tag=5) == ACK
    time.sleep(0.05)
    bus.flush()
    assert bus.read_frames(1, timeout=0.3) == []


def test_requests_answered_while_streaming(bus):
    assert command(bus, bytes((FAST, 0x40))) == ACK
    seen = 0
    try:
        for _ in range(30):
            time.sleep(0.005)
            bus.write(frame(bytes((FAST, 0x44))))      # no flush: see every frame
            while True:
                raw = bus.read_frames(1, timeout=2.0)
                assert raw, "no answer while streaming"
                d = unslip(raw[0])
                assert crc8(d) == 0, raw            # nothing cut into anything else
                if d[:2] == bytes((FAST, 0x44)):
                    assert d[2:-1] == b"\x07"
                    break
                f = StreamFrame(raw[0])
                assert f.tag == 1 and len(f.samples) == 10
                assert all(s < 1001 or s > 0xFFFF - 1001 for s in f.samples)
                seen += 1
        assert seen >= 10
    finally:
        assert command(bus, bytes((FAST, 0x41)), tag=1) == ACK


def test_stream_nobody_reads_does_not_break_replies():
    # 2000 frames of 127 bytes per second fill the terminal within the sleep
    flood = {"devices": [{"address": 1, "stream": {"tag": 3, "samples": 62, "rate": 2000,
                                                   "autostart": True, "values": {"count": {}}},
                          "commands": {"get": {"id": 1, "kind": "ask_byte", "value": 9},
                                       "stop": {"id": 3, "kind": "send_simple", "stream": "stop"}}}]}
    with emulator.running(flood) as path, Client(path) as client:
        time.sleep(0.5)
        for _ in range(3):
            client.flush()
            client.write(frame(b"\x01\x01"))
            while True:
                raw = client.read_frames(1, timeout=2.0)
                assert raw, "no answer"
                d = unslip(raw[0])
                assert crc8(d) == 0, raw           # no frame cut short by a full buffer
                if d[:2] == b"\x01\x01":
                    assert d[2:-1] == b"\x09"
                    break
        assert command(client, b"\x01\x03", tag=3) == ACK
