"""The emulator's bus on TCP (``pytavik emulate --tcp``): raw, and Telnet with
the COM-PORT-OPTION, spoken to by hand over a socket."""

import os
import select
import socket
import subprocess
import sys
import time

import pytest

from frames import slip, unslip
from netpeer import BINARY, COM_PORT, DO, ECHO, IAC, SE, WILL, WONT, parse_telnet
from netpeer import sub as subnegotiation

from pytavik_tools import emulator

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


# Data that need escaping on both layers: 0xFF for Telnet, 0xC0 and 0xDB for SLIP.
AWKWARD = {"devices": [{"address": 1, "name": "awkward", "commands": {
    "word": {"id": 18, "kind": "ask_word", "value": 0xC0FF},
    "name": {"id": 22, "kind": "ask_data", "value": [0xFF, 0xC0, 0xDB, 0xFF, 0x58]},
}}]}


def connect(url):
    host, port = url.split("//", 1)[1].rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=5)


def read_until(sock, done, timeout=5.0):
    """Bytes from sock until done(bytes) holds; fails after timeout."""
    got = b""
    deadline = time.monotonic() + timeout
    while not done(got):
        left = deadline - time.monotonic()
        assert left > 0, "no complete answer within %.0f s: %r" % (timeout, got)
        ready, _, _ = select.select([sock], [], [], left)
        if ready:
            chunk = sock.recv(4096)
            assert chunk, "connection closed after %r" % got
            got += chunk
    return got


def telnet_data(raw):
    """The data of a server's stream, every command taken out."""
    data, _, _, used = parse_telnet(raw)
    assert used == len(raw), "a Telnet command cut short"
    return data


def test_raw_tcp_answers_and_a_new_client_takes_over():
    with emulator.running(AWKWARD, tcp="127.0.0.1:0") as url:
        assert url.startswith("socket://127.0.0.1:")
        first = connect(url)
        first.sendall(slip(b"\x01\x12"))
        reply = read_until(first, lambda b: b.endswith(b"\xc0"))
        assert unslip(reply)[2:4] == b"\xff\xc0"
        second = connect(url)
        # the first client's connection is closed: its next read sees the end
        assert read_until(first, lambda b: True) == b"" or first.recv(16) == b""
        second.sendall(slip(b"\x01\x16"))
        reply = read_until(second, lambda b: b.endswith(b"\xc0"))
        assert unslip(reply)[2:-1] == b"\xff\xc0\xdb\xffX"
        first.close()
        second.close()


@pytest.mark.parametrize("noise", [False, True], ids=["plain", "telnet-noise"])
def test_rfc2217_negotiates_sets_the_rate_and_escapes(noise):
    with emulator.running(AWKWARD, tcp="127.0.0.1:0", rfc2217=True, telnet_noise=noise) as url:
        assert url.startswith("rfc2217://127.0.0.1:")
        with connect(url) as s:
            s.sendall(bytes((IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT, IAC, DO, ECHO)))
            s.sendall(subnegotiation(1, (921600).to_bytes(4, "big")) + subnegotiation(2, b"\x08")
                      + subnegotiation(3, b"\x01") + subnegotiation(4, b"\x01")
                      + subnegotiation(5, b"\x01") + subnegotiation(12, b"\x01"))
            expected = (bytes((IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COM_PORT, IAC, WONT, ECHO))
                        + subnegotiation(101, (921600).to_bytes(4, "big")) + subnegotiation(102, b"\x08")
                        + subnegotiation(103, b"\x01") + subnegotiation(104, b"\x01")
                        + subnegotiation(105, b"\x01") + subnegotiation(112, b"\x01"))
            assert read_until(s, lambda b: len(b) >= len(expected)) == expected
            # A rate the terminal does not have is answered with the one in force.
            s.sendall(subnegotiation(1, (12345).to_bytes(4, "big")))
            assert read_until(s, lambda b: b.endswith(bytes((IAC, SE)))) == subnegotiation(
                101, (921600).to_bytes(4, "big"))
            # 0xFF goes out doubled in the request and comes back doubled.
            s.sendall(slip(b"\x01\x16").replace(b"\xff", b"\xff\xff"))
            raw = read_until(s, lambda b: b.endswith(b"\xc0"))
            assert (subnegotiation(107, b"\x30") in raw) == noise
            assert b"\xff\xff" in raw
            assert unslip(telnet_data(raw))[2:-1] == b"\xff\xc0\xdb\xffX"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def test_a_client_that_reads_nothing_is_dropped_and_the_bus_goes_on():
    """Option requests whose answers the client never reads: past its queue's
    bound the emulator drops the client, its memory stays flat, and the next
    client is served."""
    with emulator.Emulator(AWKWARD, tcp="127.0.0.1:0", rfc2217=True, verbose=True) as emu:
        url = emu.path
        with connect(url) as s:
            s.sendall(slip(b"\x01\x12").replace(b"\xff", b"\xff\xff"))
            read_until(s, lambda b: b.endswith(b"\xc0"))
        before = rss_kib(emu.pid)
        flood = bytes((IAC, DO, ECHO)) * 4096
        host, port = url.split("//", 1)[1].rsplit(":", 1)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)   # little room for the answers
        s.connect((host, int(port)))
        s.setblocking(False)
        dropped, sent = False, 0
        deadline = time.monotonic() + 60
        while not dropped and time.monotonic() < deadline:
            select.select([], [s], [], 0.5)
            try:
                sent += s.send(flood)
            except BlockingIOError:
                # the emulator's receive buffer is full: has it dropped us?
                dropped = "the client reads nothing" in emu.stderr_text()
            except OSError:
                dropped = True
        s.close()
        assert dropped, "still connected after %d bytes of requests" % sent
        grown = rss_kib(emu.pid) - before
        assert grown < 16 * 1024, "the emulator grew by %d KiB" % grown
        with connect(url) as s:
            s.sendall(slip(b"\x01\x12").replace(b"\xff", b"\xff\xff"))
            raw = read_until(s, lambda b: b.endswith(b"\xc0"))
            assert unslip(telnet_data(raw))[2:4] == b"\xff\xc0"
    assert "Traceback" not in emu.stderr_text()


@pytest.mark.parametrize("args,message", [
    (["--rfc2217"], "--rfc2217 and --telnet-noise need --tcp"),
    (["--tcp", "127.0.0.1:0", "--telnet-noise"], "--telnet-noise needs --rfc2217"),
    (["--tcp", "127.0.0.1:http"], "the port must be a number"),
])
def test_tcp_option_errors(args, message):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    done = subprocess.run([sys.executable, "-m", "pytavik_tools", "emulate"] + args, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    assert done.returncode == 2
    assert message in done.stderr.decode()
