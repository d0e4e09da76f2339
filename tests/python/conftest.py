import gc
import json
import os
import subprocess
import sys
import termios

import pytest


def collect():
    """Destroys what was dropped: PyPy frees objects only on collection."""
    gc.collect()
    gc.collect()


def open_fds():
    """Descriptors this process has open, once dropped objects are gone."""
    collect()
    return len(os.listdir("/proc/self/fd"))


def split_doc(function):
    """The signature line pybind11 puts ahead of a docstring, and the docstring."""
    signature, sep, text = function.__doc__.partition("\n\n")
    assert sep and text.endswith("\n")
    return signature, text[:-1]  # pybind11 closes the text with a line feed


class Terminal:
    """A pseudo-terminal whose terminal side a link can open by path.

    The test keeps its own descriptors on both sides for the whole test, so
    the terminal's settings can be read before, during and after a link.
    """

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


@pytest.fixture
def terminal():
    t = Terminal()
    yield t
    t.close()


class ScriptedPeer:
    """A device in another process: each request gets the next queued reply
    (bytes, or None for silence), and every request frame is recorded."""

    def __init__(self):
        self.terminal = Terminal()
        self.path = self.terminal.path
        os.set_blocking(self.terminal.master, False)
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(__file__), "peer.py"), str(self.terminal.master)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=[self.terminal.master], text=True)
        assert self.process.stdout.readline() == "ready\n"

    def answer(self, *replies, delay_ms=0):
        """Queues the replies to the coming requests, each written delay_ms
        after its request has arrived."""
        for reply in replies:
            if reply is None:
                line = "-"
            else:
                line = ("+%d " % delay_ms if delay_ms else "") + reply.hex()
            self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def request(self):
        """The next request frame the peer received."""
        line = self.process.stdout.readline()
        assert line, "the peer has stopped"
        return bytes.fromhex(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.terminal.close()


@pytest.fixture(scope="module")
def peer():
    p = ScriptedPeer()
    yield p
    p.close()


END, ESC = 0xC0, 0xDB


def crc8(data):
    """CRC-8 with polynomial 0x07, no reflection, initial and final value 0."""
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xFF if c & 0x80 else (c << 1) & 0xFF
    return c


def escape(data):
    return b"".join({END: b"\xdb\xdc", ESC: b"\xdb\xdd"}.get(b, bytes([b])) for b in data)


def slip(payload):
    """A frame as it goes on the line: the escaped payload, its CRC, END."""
    payload = bytes(payload)
    return escape(payload + bytes([crc8(payload)])) + bytes([END])


def data_reply(data, header=b"\x00\x00"):
    """A device's data reply frame."""
    return slip(bytes(header) + bytes(data))


def signal_reply(code):
    """A device's one-byte signal reply."""
    return escape(bytes([code])) + bytes([END])


ACK, NOD, ACN, ACY, ACW, NAK = 0x87, 0xA5, 0xB4, 0xC3, 0xD2, 0x96
