"""The command line's --port with the URL of a serial device server: the
emulator's bus on TCP, raw and RFC 2217."""
import json

import pytest

from pytavik_tools import emulator
from test_cli import OK, USAGE, ok, run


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
