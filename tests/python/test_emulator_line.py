"""The emulator on a rough line: a host that never reads its replies, and noise.

Each test has an emulator of its own, in its own process: what one leaves on
the line must not reach another.
"""

import os
import select
import time

import pytest

from test_emulator_helpers import Client, Reply, frame, split_frames, value

from pytavik_tools import emulator
from pytavik_tools.emulator import framing

STATUS = b"\x01\x10"        # default bus: byte 42
SERIAL = b"\x01\x12"        # default bus: word 4660


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


@pytest.fixture
def emu():
    with emulator.Emulator(verbose=True) as e:
        yield e


def fresh_answer(client, payload, within=60.0):
    """The first answer to ``payload``, asked again while the emulator stays
    silent, or answers a request of the flood still: on a loaded machine the
    terminal may hand the emulator the flood's last requests after it has
    dropped those it had (a reply carries its request's address and command),
    and a backlog of them takes the time the machine gives it."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        reply = client.request(payload, first_timeout=1.0)
        if reply is not None and reply.header in (None, payload[:2]):
            return value(reply)
    return None


def test_a_host_that_never_reads_cannot_grow_the_emulator(emu):
    with Client(emu.path) as c:
        assert value(c.request(SERIAL)) == b"\x34\x12"
        before = rss_kib(emu.pid)
        # Write up to 100,000 requests without reading a reply.  The emulator
        # stops reading while its replies cannot go out, so the terminal soon
        # takes no more: five seconds without progress end the flood (a
        # loaded machine can hold up an emulator that still reads for one).
        os.set_blocking(c.fd, False)
        block = frame(SERIAL) * 200
        sent, goal = 0, 100000 * len(frame(SERIAL))
        while sent < goal:
            if not select.select([], [c.fd], [], 5.0)[1]:
                break
            try:
                sent += os.write(c.fd, block)
            except BlockingIOError:
                pass
        os.set_blocking(c.fd, True)
        assert sent < goal, "the emulator took every request, read or not"
        grown = rss_kib(emu.pid) - before
        assert grown < 16 * 1024, "the emulator grew by %d KiB" % grown
        # Afterwards requests get their own answers, never a stale one: the
        # first may go unheard (it came while the emulator was still busy).
        assert fresh_answer(c, STATUS) == b"\x2a"
        assert value(c.request(STATUS)) == b"\x2a"
        assert value(c.request(SERIAL)) == b"\x34\x12"
    err = emu.stderr_text()
    assert "Traceback" not in err and "left our output unread until it was full" in err
    assert emu.stop() == 0


@pytest.mark.parametrize("noise", [b"\x55", b"\x01\x10\x65", b"\xdb"], ids=["byte", "request-head", "escape"])
def test_noise_is_dropped_after_an_idle_gap(emu, noise):
    with Client(emu.path) as c:
        c.write(noise)
        time.sleep(3 * framing.IDLE_GAP)      # only the lower bound matters
        assert value(c.request(STATUS)) == b"\x2a"
    assert "an unfinished frame after" in emu.stderr_text()
    assert emu.stop() == 0


def test_a_request_in_pieces_is_not_cut(emu):
    """Pieces a short pause apart make one request (a busy writer's pause)."""
    whole = frame(STATUS)
    with Client(emu.path) as c:
        for attempt in range(5):
            c.flush()
            started = time.monotonic()
            c.write(whole[:1])
            time.sleep(framing.IDLE_GAP / 5)
            c.write(whole[1:2])
            time.sleep(framing.IDLE_GAP / 5)
            c.write(whole[2:])
            if time.monotonic() - started < framing.IDLE_GAP * 0.8:
                break
            # This process was held up past the gap: the emulator may rightly
            # have cut the request.  Let the attempt settle and try again.
            c.read_raw(first_timeout=0.5)
        else:
            pytest.skip("this machine never let the test write a request within the idle gap")
        frames, _ = split_frames(c.read_raw())
        assert frames and value(Reply(frames[0])) == b"\x2a"
    assert emu.stderr_text().count("dropped") <= attempt
    assert emu.stop() == 0
