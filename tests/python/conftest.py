"""What the test modules share: the terminal, peer and netpeer fixtures, and
(for their imports) the real parts and the frame helpers."""
import pytest

from frames import (ACK, ACN, ACW, ACY, DSC, EER, END, ESC, NAK, NOD,  # noqa: F401
                    crc8, data_reply, escape, signal_reply, slip, unslip)
from netpeer import NetPeer
from parts import (GENEROUS, Babbler, ScriptedPeer, Terminal, collect, open_fds,  # noqa: F401
                   wait_until_blocked)


def split_doc(function):
    """The signature line pybind11 puts ahead of a docstring, and the docstring."""
    signature, sep, text = function.__doc__.partition("\n\n")
    assert sep and text.endswith("\n")
    return signature, text[:-1]  # pybind11 closes the text with a line feed


@pytest.fixture
def terminal():
    t = Terminal()
    yield t
    t.close()


@pytest.fixture(scope="module")
def peer():
    p = ScriptedPeer()
    yield p
    p.close()


@pytest.fixture
def netpeer():
    """Starts netpeer.py servers: netpeer(MODE, *options); each is killed
    after the test."""
    peers = []

    def start(mode, *options):
        peers.append(NetPeer(mode, *options))
        return peers[-1]

    yield start
    for p in peers:
        p.close()
