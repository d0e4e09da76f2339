"""Network lines: socket:// and rfc2217:// URLs, how they open and how they
fail, against scripted servers in their own processes (netpeer.py) and the
emulator's bus on TCP."""
import errno
import math
import os
import pathlib
import socket

import pytest

import pytavik
from parts import GENEROUS
from pytavik_tools.emulator import running


@pytest.fixture(scope="module")
def emulated():
    """The sample bus on TCP, raw and RFC 2217."""
    with running(tcp="127.0.0.1:0") as raw, running(tcp="127.0.0.1:0", rfc2217=True) as telnet:
        yield {"socket": raw, "rfc2217": telnet}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("scheme", ["socket", "rfc2217"])
def test_str_and_bytes_urls_open_network_lines(emulated, scheme):
    url = emulated[scheme]
    for name in (url, url.encode()):
        with pytavik.RS485(name, 115) as link:
            assert link.timeout == 0.1     # the network's default window
            assert link.askWord(1, 0x12) == 0x1234
            assert link.askData(1, 0x16) == b"EMU-SENSOR-1"
            assert link.sendWordCommand(2, 0x22, 0x0102) == pytavik.RS485.DONE
            assert link.askWord(2, 0x31) == 0x0102
            assert link.lowLatency is False and link.exclusive is False
            assert "-> 02 31" in link.trace


def test_a_path_like_url_is_a_path():
    with pytest.raises(pytavik.ErrFatal) as raised:
        pytavik.RS485(pathlib.PurePosixPath("socket:/127.0.0.1:1"), 115)
    assert raised.value.errno == errno.ENOENT


@pytest.mark.parametrize("name, message", [
    ("socket://127.0.0.1", "no port"),
    ("socket://127.0.0.1:0", "1 to 65535"),
    ("rfc2217://:4001", "no host"),
    ("socket://::1:4001", "brackets"),
    (b"rfc2217://[::1]4001", "no port"),
])
def test_malformed_urls_raise_value_error(name, message):
    with pytest.raises(ValueError) as raised:
        pytavik.RS485(name, 115)
    assert message in str(raised.value)


@pytest.mark.parametrize("scheme", ["socket", "rfc2217"])
def test_refused_connection(scheme):
    url = "%s://127.0.0.1:%d" % (scheme, closed_port())
    with pytest.raises(pytavik.ErrFatal) as raised:
        pytavik.RS485(url, 115)
    assert raised.value.errno == errno.ECONNREFUSED
    assert raised.value.filename == url
    assert str(raised.value) == os.strerror(errno.ECONNREFUSED)


@pytest.mark.parametrize("options, message", [
    ({"lowLatency": True}, "lowLatency has no meaning on a network line"),
    ({"exclusive": True}, "exclusive has no meaning on a network line"),
    ({"connectTimeout": 0.0}, "connectTimeout"),
    ({"connectTimeout": -1.0}, "connectTimeout"),
    ({"connectTimeout": math.nan}, "connectTimeout"),
])
def test_options_without_meaning_are_refused(emulated, options, message):
    with pytest.raises(ValueError) as raised:
        pytavik.RS485(emulated["socket"], 115, **options)
    assert message in str(raised.value)


def test_setting_terminal_options_on_a_network_line(emulated):
    with pytavik.RS485(emulated["rfc2217"], 230) as link:
        for name in ("lowLatency", "exclusive"):
            with pytest.raises(ValueError) as raised:
                setattr(link, name, True)
            assert str(raised.value) == "%s has no meaning on a network line" % name
        link.echo = False
        link.timeout = 0.25
        assert link.timeout == 0.25
        assert link.askByte(1, 0x10) == 42


def test_refused_rate_is_refused_before_connecting(netpeer):
    peer = netpeer("mute")
    with pytest.raises(pytavik.ErrFatal) as raised:
        pytavik.RS485(peer.url("rfc2217"), 300)
    assert str(raised.value) == "Unsupported exchange rate"
    assert raised.value.filename == peer.url("rfc2217")
    # the server saw no connection: its process ends after its wait, untouched
    peer.close()


def test_server_that_never_answers_the_option(netpeer):
    peer = netpeer("mute")
    url = peer.url("rfc2217")
    with pytest.raises(pytavik.ErrFatal) as raised:
        pytavik.RS485(url, 115, connectTimeout=0.5)
    assert raised.value.errno == errno.ETIMEDOUT
    assert raised.value.filename == url
    assert "COM-PORT-OPTION" in str(raised.value)
    # It got the client's opening: WILL BINARY, DO BINARY, WILL COM-PORT-OPTION.
    assert peer.received() == bytes((255, 251, 0, 255, 253, 0, 255, 251, 44))


def test_server_that_refuses_the_option(netpeer):
    peer = netpeer("refuse")
    with pytest.raises(pytavik.ErrFatal) as raised:
        pytavik.RS485(peer.url("rfc2217"), 115)
    assert str(raised.value) == "The server refused the COM-PORT-OPTION (RFC 2217)"
    assert raised.value.filename == peer.url("rfc2217")


def test_server_that_does_not_confirm_the_rate(netpeer):
    peer = netpeer("wrong-rate")
    with pytest.raises(pytavik.ErrFatal) as raised:
        pytavik.RS485(peer.url("rfc2217"), 921)
    assert str(raised.value) == ("The server did not confirm the rate: it answered SET-BAUDRATE "
                                 "921600 with 9600")


def test_server_that_closes_mid_reply(netpeer):
    peer = netpeer("cut")
    url = peer.url("socket")
    link = pytavik.RS485(url, 115, timeout=GENEROUS)
    with pytest.raises(pytavik.ErrDisconnected) as raised:
        link.askWord(1, 0x12)
    assert str(raised.value) == "The server closed the connection"
    assert raised.value.filename == url
    with pytest.raises(pytavik.ErrDisconnected, match="^The server closed the connection$"):
        link.askWord(1, 0x12)
    link.close()
    assert link.closed


def test_bytes_before_the_first_request_are_dropped(netpeer):
    peer = netpeer("chatty")
    with pytavik.RS485(peer.url("socket"), 115, timeout=GENEROUS) as link:
        assert peer.line() == "sent"
        assert [link.askWord(1, 0x12) for _ in range(3)] == [0x1234] * 3


def test_telnet_commands_in_the_middle_of_replies(netpeer):
    peer = netpeer("commands")
    with pytavik.RS485(peer.url("rfc2217"), 460, timeout=GENEROUS) as link:
        assert [link.askWord(1, 0x12) for _ in range(3)] == [0xFF34] * 3
    got = peer.received()
    # DO ECHO refused each time, the request went out with the settings before it.
    assert got.count(bytes((255, 252, 1))) == 3
    assert bytes((255, 250, 44, 1, 0, 7, 8, 0, 255, 240)) in got   # SET-BAUDRATE 460800
