"""The module against a real ser2net (Debian's package), as users share a bus:
ser2net on 127.0.0.1 in front of a pseudo-terminal, raw (socket://) and RFC
2217 (rfc2217://), configured as the README shows.  test_network_servers.py
runs it with its default TCP options."""
import termios

import pytest

import pytavik
from parts import GENEROUS, Terminal
from pytavik_tools.emulator import running
from ser2net import SER2NET, Ser2net

pytestmark = pytest.mark.skipif(not SER2NET, reason="ser2net is not installed (bash dev.sh setup installs it)")

# Data that need escaping on both layers: 0xFF for Telnet, 0xC0 and 0xDB for SLIP.
BUS = {"devices": [
    {"address": 1, "name": "awkward", "commands": {
        "status": {"id": 0x10, "kind": "ask_byte", "value": 0xFF},
        "word":   {"id": 0x11, "kind": "ask_word", "value": 0xC0FF},
        "long":   {"id": 0x12, "kind": "ask_long", "value": -0x24},      # DC FF FF
        "name":   {"id": 0x13, "kind": "ask_data", "value": [0xFF, 0xC0, 0xDB, 0xFF, 0xFF, 0x41]},
    }},
    {"address": 0xFF, "name": "last", "registers": {"pos": 0, "block": ""},
     "commands": {
        "pos":    {"id": 0xDB, "kind": "send_word", "store": "pos"},
        "pos?":   {"id": 0xC0, "kind": "ask_word", "value": {"register": "pos"}},
        "block?": {"id": 0xFF, "kind": "ask_data", "value": {"register": "block"}},
     },
     "data": {"store": "block"}},
]}

# The speed a terminal shows for each rate.
SPEEDS = {115: 0o010002, 230: 0o010003, 460: 0o010004, 921: 0o010007}


@pytest.fixture(scope="module", params=["socket", "rfc2217"])
def served(request):
    """The emulator's terminal behind ser2net configured as the README shows;
    yields the URL."""
    with running(BUS) as path:
        server = Ser2net(path, request.param, nodelay=True)
        try:
            yield server.url
        finally:
            server.stop()


def test_a_session_of_queries_and_commands(served):
    with pytavik.RS485(served, 115, timeout=GENEROUS) as link:
        for _ in range(3):
            assert link.askByte(1, 0x10) == 0xFF
            assert link.askWord(1, 0x11) == 0xC0FF
            assert link.askLong(1, 0x12) == -0x24
            assert link.askData(1, 0x13) == b"\xff\xc0\xdb\xff\xff\x41"
            assert link.askRaw(b"\x01\x13") == b"\xff\xc0\xdb\xff\xff\x41"
        for value in (0xFFFF, 0xC0DB, 0x00FF):
            assert link.sendWordCommand(0xFF, 0xDB, value) == pytavik.RS485.DONE
            assert link.askWord(0xFF, 0xC0) == value
        block = b"\xff\xff\xc0\xdb\xdb\xc0\xff"
        assert link.sendData(0xFF, block) == pytavik.RS485.DONE
        assert link.askData(0xFF, 0xFF) == block
        with pytest.raises(pytavik.ErrSignal, match="DSC"):
            link.askByte(7, 0x10)   # nobody there
        assert link.askByte(1, 0x10) == 0xFF
        assert link.failCount == 1


@pytest.mark.skipif(not hasattr(termios, "tcgetattr"), reason="no termios")
def test_rfc2217_sets_the_terminal_speed_at_each_rate():
    terminal = Terminal()
    server = Ser2net(terminal.path, "rfc2217")
    try:
        for kbps, speed in SPEEDS.items():
            with pytavik.RS485(server.url, kbps):
                attrs = termios.tcgetattr(terminal.master)
                assert (attrs[4], attrs[5]) == (speed, speed), "at %d kbit/s" % kbps
    finally:
        server.stop()
        terminal.close()


@pytest.mark.parametrize("mode", ["rfc2217", "socket"])
def test_a_port_another_client_holds(mode):
    """Without kickolduser ser2net turns a second client away while the first
    holds the port, with a text and a reset: in the opening of rfc2217://
    (which says the port may still be in use), at the first call on
    socket://, whose opening is the connection alone.  The first client goes
    on."""
    with running(BUS) as path:
        server = Ser2net(path, mode, kickolduser=False)
        try:
            with pytavik.RS485(server.url, 115, timeout=GENEROUS) as first:
                assert first.askByte(1, 0x10) == 0xFF
                with pytest.raises(pytavik.ErrDisconnected) as raised:
                    with pytavik.RS485(server.url, 115, timeout=GENEROUS) as second:
                        second.askByte(1, 0x10)
                # reset, or closed when it had read all we sent
                ending = {"rfc2217": " the connection during the opening: the port may still be in use",
                          "socket": " the connection"}[mode]
                assert str(raised.value) in ("The server reset" + ending, "The server closed" + ending)
                assert raised.value.filename == server.url
                assert first.askByte(1, 0x10) == 0xFF
        finally:
            server.stop()
