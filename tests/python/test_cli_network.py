"""The command line's --port with the URL of a serial device server: the
emulator's bus on TCP, raw and RFC 2217."""
import json
import subprocess
import sys

import pytest

from pytavik_tools import emulator
from test_cli import ENV, OK, USAGE, ok, run


@pytest.fixture(scope="module")
def servers():
    with emulator.running(tcp="127.0.0.1:0") as raw, \
            emulator.running(tcp="127.0.0.1:0", rfc2217=True) as telnet:
        yield {"socket": raw, "rfc2217": telnet}


@pytest.mark.parametrize("scheme", ["socket", "rfc2217"])
def test_queries_and_commands_on_a_network_line(servers, scheme):
    port = servers[scheme]
    assert ok(run("ask", "word", "1", "0x12", port=port)) == "4660\n"
    assert ok(run("send", "word", "2", "0x22", "0x1234", "--shared", port=port)) == "DONE\n"
    assert json.loads(ok(run("ask", "word", "2", "0x31", "--json", port=port))) == {"result": 4660}
    traced = run("raw", "01", "10", "--trace", port=port)
    assert traced.returncode == OK and traced.stdout == "2a\n"
    assert traced.stderr == "pytavik: trace: -> 01 10 <- 2a \n"


def test_low_latency_on_a_network_line_is_a_usage_error(servers):
    proc = run("ask", "byte", "1", "0x10", "--low-latency", port=servers["socket"])
    assert proc.returncode == USAGE
    assert proc.stderr == "pytavik: --low-latency: lowLatency has no meaning on a network line\n"


@pytest.mark.parametrize("args, url, message", [
    (["ask", "byte", "1", "0x10"], "socket://localhost", "no port (expected socket://HOST:PORT)"),
    (["send", "simple", "2", "0x20"], "rfc2217://localhost", "no port (expected rfc2217://HOST:PORT)"),
    (["scan"], "socket://:4001", "no host (expected socket://HOST:PORT)"),
    (["stream", "--frames", "1"], "socket://localhost:99999",
     "the port must be a number from 1 to 65535 (expected socket://HOST:PORT)"),
])
def test_a_malformed_url_is_a_wrong_argument_said_once(args, url, message):
    """Nothing is opened: status 2, one line that names the URL once, and
    where it came from (--port or $PYTAVIK_PORT)."""
    proc = run(*args, port=url)
    assert (proc.returncode, proc.stdout) == (USAGE, "")
    assert proc.stderr == "pytavik: --port %s: %s\n" % (url, message)
    proc = run(*args, "--json", port=url)
    assert json.loads(proc.stdout) == {"error": "USAGE", "message": "--port %s: %s" % (url, message)}
    proc = subprocess.run([sys.executable, "-m", "pytavik_tools"] + args, env=dict(ENV, PYTAVIK_PORT=url),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (USAGE, "pytavik: $PYTAVIK_PORT %s: %s\n" % (url, message))


def test_a_scan_of_the_default_range_over_a_network_line_takes_seconds_not_a_minute(servers):
    """Without --timeout the probe's window follows the line's round trip,
    not the 100 ms a network line waits by default (254 addresses, twice
    each: 50 s): the default bus's three devices are found in a few seconds,
    and a line a second on stderr (not a terminal here) tells the progress."""
    import time

    started = time.monotonic()
    proc = run("scan", port=servers["socket"], window=[])
    took = time.monotonic() - started
    assert proc.returncode == OK, proc.stderr
    # Three devices answer ACN; on a machine so busy that the emulator
    # answers more than two windows late, an answer is taken for the next
    # address's (as it would be for a slow device: --timeout is its remedy).
    found = proc.stdout.splitlines()
    assert len(found) == 3 and all(line.endswith(" answers  ACN") for line in found), found
    assert {int(line.split()[0]) for line in found} <= {1, 2, 3, 4, 5}, found
    assert took < 40, took     # about 16 s (100 ms, the default window: 50 s); a busy machine's margin
    progress = proc.stderr.splitlines()
    assert progress and all(line.startswith("pytavik scan: ") and line.endswith(" found") for line in progress)


@pytest.mark.parametrize("round_trip, window", [(0.0001, 0.030), (0.01, 0.050), (0.5, 0.100)])
def test_the_network_probe_window_follows_the_round_trip(round_trip, window):
    from pytavik_tools.cli import cmd_scan
    assert cmd_scan.network_window(round_trip) == pytest.approx(window)


@pytest.mark.parametrize("scheme", ["socket", "rfc2217"])
def test_a_network_line_knows_its_round_trip_and_a_terminal_has_none(servers, scheme):
    import pytavik

    with pytavik.RS485(servers[scheme], 115, timeout=2.0) as x:
        assert x.askByte(1, 0x10) == 42
        assert 0 < x.roundTrip < 1.0      # loopback: microseconds; a busy machine's margin
    assert x.roundTrip == 0.0
    with emulator.running() as path, pytavik.RS485(path, 115) as x:
        assert x.roundTrip == 0.0
