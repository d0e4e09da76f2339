"""The command line's options for real adapters and for looking into a bus:
--timeout, --echo, --low-latency, --shared (the port is claimed by default)
and --trace, on every bus subcommand; run as processes against the emulator,
a scripted device and bare pseudo-terminals."""

import errno
import json
import os
import subprocess
import sys
import tty

import pytest

import pytavik
from conftest import ACK, Terminal, data_reply, signal_reply, slip
from pytavik_tools import cli, emulator
from pytavik_tools.cli import arguments
from test_cli import CUSTOM, ENV, EXCHANGE, OK, PORT, SIGNAL, SILENT, USAGE, WINDOW, ok

# One run of each bus subcommand on the default bus, each with one exchange
# (stream: its start and its stop).
EACH = {
    "ask": ["ask", "byte", "1", "0x10"],
    "send": ["send", "simple", "2", "0x20"],
    "raw": ["raw", "01", "10"],
    "scan": ["scan", "--from", "1", "--to", "1", "--command", "0x10"],
    "stream": ["stream", "--start", "3 0x40", "--stop", "3 0x41", "--frames", "1"],
}


def pytavik_cli(*args, timeout=60):
    return subprocess.run([sys.executable, "-m", "pytavik_tools"] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=ENV, universal_newlines=True, timeout=timeout)


@pytest.fixture(scope="module")
def buses(tmp_path_factory):
    """The default bus and CUSTOM, each with its record of requests."""
    where = tmp_path_factory.mktemp("buses")
    records = {name: str(where / (name + ".txt")) for name in ("default", "custom")}
    with emulator.running(record=records["default"]) as default, \
            emulator.running(CUSTOM, record=records["custom"]) as custom:
        yield {"default": (default, records["default"]), "custom": (custom, records["custom"])}


def requests(record):
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return f.read().splitlines()


# ------------------------------------------------------------ parsing

@pytest.mark.parametrize("name", list(EACH))
def test_every_bus_subcommand_takes_the_options(name):
    argv = EACH[name] + ["--timeout", "250", "--echo", "--low-latency", "--shared", "--trace", "--match-reply"]
    args = arguments.apply_defaults(cli.build_parser().parse_args(argv))
    assert (args.timeout, args.echo, args.low_latency, args.shared, args.trace) == (250.0, True, True, True, True)
    assert args.match_reply is True
    args = arguments.apply_defaults(cli.build_parser().parse_args(EACH[name]))
    assert (args.timeout, args.echo, args.low_latency, args.shared, args.trace) == (None, False, False, False, False)
    assert args.match_reply is False


@pytest.mark.parametrize("value, window", [("10000", 10000.0), ("0.5", 0.5), ("1e3", 1000.0)])
def test_windows_taken(value, window):
    args = cli.build_parser().parse_args(["ask", "byte", "1", "2", "--timeout", value])
    assert args.timeout == window


@pytest.mark.parametrize("value", ["0", "-5", "10000.5", "10001", "nan", "inf", "ten", ""])
@pytest.mark.parametrize("name", list(EACH))
def test_windows_refused(capsys, name, value):
    with pytest.raises(SystemExit) as e:
        cli.main(EACH[name] + ["--timeout", value])
    err = capsys.readouterr().err
    assert e.value.code == USAGE
    assert "error: argument --timeout: " in err and err.count("\n") == 1, err


@pytest.mark.parametrize("args", [["ask"], ["ask", "byte"], ["send", "word"], ["raw"], ["scan"], ["stream"]],
                         ids=" ".join)
def test_help_says_what_each_option_is_for(capsys, args):
    with pytest.raises(SystemExit):
        cli.main(args + ["--help"])
    out = " ".join(capsys.readouterr().out.split())
    for option in ("--timeout MS", "--echo", "--low-latency", "--shared", "--match-reply", "--trace"):
        assert option in out
    assert "FTDI" in out and "the echo of each request" in out and "claimed exclusively" in out


# ------------------------------------------------------------ --timeout

def test_the_window_reaches_the_link(peer):
    """A device answering 300 ms late is silent to a 50 ms window and heard
    through a 2 s one (late enough to miss the one, early enough for the
    other, whatever a busy machine adds).  The terminal is raw between the
    runs, as a serial port is left: in the pseudo-terminal's initial cooked
    mode the late answer would be echoed back to the peer as a request."""
    tty.setraw(peer.terminal.slave)
    peer.answer(data_reply(b"\x2a"), delay_ms=300)
    proc = pytavik_cli("ask", "byte", "1", "0x10", "--port", peer.path, "--timeout", "50")
    assert proc.returncode == SILENT, proc.stderr
    assert peer.request() == slip(b"\x01\x10")   # (and the late answer has been written)
    peer.answer(data_reply(b"\x2a"), delay_ms=300)
    assert ok(pytavik_cli("ask", "byte", "1", "0x10", "--port", peer.path, "--timeout", "2000")) == "42\n"
    assert peer.request() == slip(b"\x01\x10")


# ------------------------------------------------------------ --echo

ECHO_BUS = {"devices": [{"address": 1, "fault": {"echo": True}, "commands": {
    "status": {"id": 0x10, "kind": "ask_byte", "value": 42},
    "reset": {"id": 0x20, "kind": "send_simple", "reply": "ACK"},
}}]}


def test_echo_on_a_line_that_echoes():
    with emulator.running(ECHO_BUS) as path:
        assert ok(pytavik_cli("ask", "byte", "1", "0x10", "--echo", "--port", path, *WINDOW)) == "42\n"
        assert ok(pytavik_cli("send", "simple", "1", "0x20", "--echo", "--port", path, *WINDOW)) == "DONE\n"
        # Without --echo the echo is taken for the reply.
        proc = pytavik_cli("ask", "byte", "1", "0x10", "--port", path, *WINDOW)
    assert proc.returncode == EXCHANGE and proc.stderr.startswith("pytavik: EER: General exchange error")


# ------------------------------------------------------------ --match-reply

# A stream frame (tag 5, one sample 7) that comes ahead of the answer to
# ask word 1 0x12, which carries the request's address and command.
STREAM_FRAME = data_reply(b"\x07\x00", header=b"\x25\x00")
ANSWER = data_reply(b"\x34\x12", header=b"\x01\x12")


@pytest.mark.parametrize("option, printed", [([], "7\n"), (["--match-reply"], "4660\n")],
                         ids=["without", "with"])
def test_match_reply_sets_a_stream_frame_aside(peer, option, printed):
    """Without the option any frame is the answer: the stream frame's sample
    is printed as the value, with no error.  With it the frame is set aside
    and the device's own answer is taken."""
    tty.setraw(peer.terminal.slave)
    peer.answer(STREAM_FRAME + ANSWER)
    proc = pytavik_cli("ask", "word", "1", "0x12", "--port", peer.path, *WINDOW, *option)
    assert peer.request() == slip(b"\x01\x12")
    assert ok(proc) == printed


@pytest.mark.parametrize("option, shown", [([], "False 0"), (["--match-reply"], "True 0")],
                         ids=["without", "with"])
def test_match_reply_reaches_the_shell_s_object(buses, option, shown):
    path, _ = buses["default"]
    proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "shell", "--port", path, *WINDOW, *option],
                          input="print(x.matchReply, x.strayCount)\nprint(x.askByte(1, 0x10))\n",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, universal_newlines=True,
                          timeout=60)
    assert proc.returncode == OK, proc.stderr
    assert proc.stdout.replace(">>> ", "").split("\n")[:2] == [shown, "42"]


# ------------------------------------------------------------ --low-latency

@pytest.mark.parametrize("name", list(EACH))
@pytest.mark.parametrize("as_json", [False, True], ids=["plain", "json"])
def test_low_latency_on_a_driver_without_it(terminal, name, as_json):
    """A pseudo-terminal has no low-latency mode: a port error naming the
    cause; nothing is sent, and the terminal's settings are as they were."""
    before = terminal.settings()
    proc = pytavik_cli(*EACH[name], "--port", terminal.path, "--low-latency", *(["--json"] if as_json else []))
    message = "cannot set --low-latency on %s: %s" % (terminal.path, os.strerror(errno.ENOTTY))
    assert proc.returncode == PORT
    assert proc.stderr == "pytavik: %s (the driver has no low-latency mode)\n" % message
    if as_json:
        assert json.loads(proc.stdout) == {"error": "PORT", "message": message}
    else:
        assert proc.stdout == ""
    assert terminal.settings() == before
    os.set_blocking(terminal.master, False)
    with pytest.raises(BlockingIOError):
        os.read(terminal.master, 100)


# ------------------------------------------------------------ exclusive access

@pytest.mark.parametrize("name", list(EACH))
@pytest.mark.parametrize("as_json", [False, True], ids=["plain", "json"])
def test_a_port_claimed_by_another_program(buses, name, as_json):
    """The command line claims the port (so it fails where another program
    has claimed it, sending nothing); --shared does not."""
    path, record = buses["default"]
    sent = requests(record)
    with pytavik.RS485(path, 115, exclusive=True):
        proc = pytavik_cli(*EACH[name], "--port", path, *WINDOW, *(["--json"] if as_json else []))
        assert requests(record) == sent
        message = "cannot open %s: it is in use: another program holds it exclusively" % path
        assert (proc.returncode, proc.stderr) == (PORT, "pytavik: %s (--shared opens it without a claim)\n" % message)
        if as_json:
            assert json.loads(proc.stdout) == {"error": "PORT", "message": message}
        else:
            assert proc.stdout == ""
        shared = pytavik_cli(*EACH[name], "--port", path, *WINDOW, "--shared")
        assert shared.returncode == OK, shared.stderr
        assert len(requests(record)) > len(sent)


# ------------------------------------------------------------ --trace

TRACES = [
    # (bus, args, status, the trace lines)
    ("default", ["ask", "byte", "1", "0x10"], OK, ["-> 01 10 <- 2a "]),
    ("default", ["ask", "long", "1", "0x14"], OK, ["-> 01 14 <- c0 1d fe "]),
    ("default", ["ask", "byte", "9", "0x10"], SILENT, ["-> 09 10 <- DSC "]),
    ("default", ["ask", "byte", "2", "0x7f"], SIGNAL, ["-> 02 7f <- ACN "]),
    ("default", ["ask", "word", "1", "0x10"], EXCHANGE, ["-> 01 10 <- 2a "]),   # a byte, not a word
    ("custom", ["ask", "data", "7", "2"], SIGNAL, ["-> 07 02 <- NOD "]),
    ("custom", ["ask", "data", "7", "5"], OK, ["-> 07 05 <- "]),                # an empty block
    ("default", ["send", "word", "2", "0x22", "1500"], OK, ["-> 02 22 dc 05 <- ACK "]),
    ("default", ["send", "data", "2", "c0"], OK, ["-> 02 01 c0 <- ACK "]),
    ("default", ["send", "simple", "2", "0x24"], 3, ["-> 02 24 <- ACW "]),
    ("default", ["raw", "01", "16"], OK, ["-> 01 16 <- 45 4d 55 2d 53 45 4e 53 4f 52 2d 31 "]),
    ("default", ["scan", "--from", "0", "--to", "2", "--command", "0x10"], OK,
     ["-> 00 10 <- DSC ", "-> 01 10 <- 2a ", "-> 02 10 <- ACN "]),
    ("default", ["raw"] + ["01"] * 200, USAGE, []),     # refused before it was sent
]


@pytest.mark.parametrize("bus, args, status, traces", TRACES, ids=[" ".join(t[1][:4]) for t in TRACES])
def test_trace(buses, bus, args, status, traces):
    path, _ = buses[bus]
    proc = pytavik_cli(*args, "--port", path, *WINDOW, "--trace")
    assert proc.returncode == status, proc.stderr
    lines = proc.stderr.splitlines()
    assert lines[:len(traces)] == ["pytavik: trace: " + t for t in traces]
    # Then the failure's line, if any: never another trace.
    assert len(lines) == len(traces) + (status not in (OK, 3))
    assert not any(line.startswith("pytavik: trace: ") for line in lines[len(traces):])


def test_trace_of_a_stream(buses):
    path, _ = buses["default"]
    proc = pytavik_cli(*EACH["stream"], "--port", path, *WINDOW, "--trace")
    assert proc.returncode == OK, proc.stderr
    *traces, summary = proc.stderr.splitlines()
    assert traces[0] == "pytavik: trace: -> 03 40 <- ACK "
    # The stop is sent again when a stream frame came ahead of its answer.
    assert traces[-1] == "pytavik: trace: -> 03 41 <- ACK " and 2 <= len(traces) <= 4
    assert all(t.startswith("pytavik: trace: -> 03 41 <- ") for t in traces[1:])
    assert summary.startswith("pytavik stream: 1 frame, ")


def test_a_stream_frame_ahead_of_the_stop_s_answer(peer):
    """stream matches its replies (its exchanges are answered by signals):
    a stream frame that comes ahead of the stop's answer is no answer, and
    the stop is answered at the first try."""
    tty.setraw(peer.terminal.slave)
    peer.answer(STREAM_FRAME + signal_reply(ACK))
    proc = pytavik_cli("stream", "--stop", "3 0x41", "--seconds", "0.2", "--port", peer.path, *WINDOW, "--trace")
    assert peer.request() == slip(b"\x03\x41")
    assert proc.returncode == OK, proc.stderr
    assert proc.stderr.splitlines()[0] == "pytavik: trace: -> 03 41 <- ACK "
    assert "pytavik: trace: " not in "\n".join(proc.stderr.splitlines()[1:])


# ------------------------------------------------------------ the port afterwards

@pytest.mark.parametrize("name", list(EACH))
def test_the_settings_come_back(terminal, name):
    """Every subcommand closes its port: the terminal's former settings come
    back before the process ends (under PyPy too, where an object is not
    freed at exit).  Nobody answers on the terminal."""
    args = EACH[name] if name != "stream" else ["stream", "--seconds", "0.1"]
    before = terminal.settings()
    proc = pytavik_cli(*args, "--port", terminal.path, "--timeout", "50")
    assert proc.returncode == (OK if name == "stream" else SILENT), proc.stderr
    assert terminal.settings() == before
