"""The emulator on a rough line: a host that never reads its replies.

Each test has an emulator of its own, in its own process: what one leaves on
the line must not reach another.
"""

import os
import select

import pytest

from test_emulator_helpers import Client, frame, value

from pytavik_tools import emulator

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


def fresh_answer(client, payload, attempts=5):
    """The first answer to ``payload``, asked again while the emulator stays silent."""
    for _ in range(attempts):
        reply = client.request(payload, first_timeout=1.0)
        if reply is not None:
            return value(reply)
    return None


def test_a_host_that_never_reads_cannot_grow_the_emulator(emu):
    with Client(emu.path) as c:
        assert value(c.request(SERIAL)) == b"\x34\x12"
        before = rss_kib(emu.pid)
        # Write up to 100,000 requests without reading a reply.  The emulator
        # stops reading while its replies cannot go out, so the terminal soon
        # takes no more: a second without progress ends the flood.
        os.set_blocking(c.fd, False)
        block = frame(SERIAL) * 200
        sent, goal = 0, 100000 * len(frame(SERIAL))
        while sent < goal:
            if not select.select([], [c.fd], [], 1.0)[1]:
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
