"""The bus subcommands of the ``pytavik`` command line (ask, send, raw, scan)
and the demo, run as processes against the emulator: outputs, JSON, error
lines and exit statuses.  Every run on a bus uses a generous reply window
(WINDOW): the emulator answers at once, but a busy machine may hold it up;
a reply ends the wait at once.  Runs that meet silence take a shorter one
(SILENT_WINDOW): a silent address costs the window, twice in a scan."""

import json
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest

import pytavik
import pytavik_tools
from conftest import ScriptedPeer
from pytavik_tools import cli, codes, emulator, wire
from pytavik_tools.cli import arguments, session

# The processes run the same package as this test imports.
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(pytavik_tools.__file__)))
ENV = dict(os.environ, PYTHONPATH=PACKAGE_PARENT + os.pathsep + os.environ.get("PYTHONPATH", ""))

OK, USAGE, BUSY, SIGNAL, SILENT, EXCHANGE, PORT = 0, 2, 3, 4, 5, 6, 7

# The reply window of every run on a bus: generous, for a busy machine.
WINDOW = ["--timeout", "2000"]
# Where silence is expected; a device that answers must still do so within it.
SILENT_WINDOW = ["--timeout", "500"]

# A second bus for the outcomes the default bus does not give.
CUSTOM = {"devices": [
    {"address": 7, "name": "pending", "commands": {
        "later": {"id": 1, "kind": "ask_byte", "value": 5, "not_ready": {"reads": 1000000}},
        "block": {"id": 2, "kind": "ask_data", "value": [1, 2], "not_ready": {"reads": 1000000}},
        "damaged": {"id": 3, "kind": "ask_byte", "value": 1, "fault": {"bad_crc": True}},
        "locked": {"id": 4, "kind": "send_word", "reply": "ACW"},
        "empty": {"id": 5, "kind": "ask_data", "value": ""},
    }},
    {"address": 200, "commands": {"id": {"id": 0, "kind": "ask_byte", "value": 99}}},
]}


@pytest.fixture(scope="module")
def buses():
    """Terminal paths of the default bus and of CUSTOM, by name."""
    with emulator.running() as default, emulator.running(CUSTOM) as custom:
        yield {"default": default, "custom": custom}


def run(*args, port=None, stderr=subprocess.PIPE, timeout=60, window=WINDOW):
    """The command line in a process; with ``port``, on that port with the window."""
    argv = [sys.executable, "-m", "pytavik_tools"] + list(args)
    if port is not None:
        argv += ["--port", port] + window
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=stderr, env=ENV,
                          universal_newlines=True, timeout=timeout)


def ok(proc, status=OK):
    assert proc.returncode == status, (proc.returncode, proc.stdout, proc.stderr)
    assert proc.stderr == ""
    return proc.stdout


# ------------------------------------------------------------ results

@pytest.mark.parametrize("args, plain, result", [
    (["ask", "byte", "1", "0x10"], "42", 42),
    (["ask", "byte", "1", "16"], "42", 42),
    (["ask", "word", "1", "0x12"], "4660", 4660),
    (["ask", "long", "1", "0x14"], "-123456", -123456),
    (["ask", "data", "1", "0x16"], wire.hexline(b"EMU-SENSOR-1"), b"EMU-SENSOR-1".hex()),
    (["raw", "01", "10"], "2a", "2a"),
    (["raw", "01:16"], wire.hexline(b"EMU-SENSOR-1"), b"EMU-SENSOR-1".hex()),
    (["raw", "0x0116"], wire.hexline(b"EMU-SENSOR-1"), b"EMU-SENSOR-1".hex()),
])
def test_queries(buses, args, plain, result):
    port = buses["default"]
    assert ok(run(*args, port=port)) == plain + "\n"
    assert json.loads(ok(run(*args + ["--json"], port=port))) == {"result": result}


@pytest.mark.parametrize("send, ask, readback", [
    (["send", "byte", "2", "0x21", "7"], ["ask", "byte", "2", "0x30"], "7"),
    (["send", "byte", "2", "33", "-1"], ["ask", "byte", "2", "0x30"], "255"),
    (["send", "byte", "2", "33", "0x80"], ["ask", "byte", "2", "0x30"], "128"),
    (["send", "word", "2", "0x22", "0x1234"], ["ask", "word", "2", "0x31"], "4660"),
    (["send", "word", "2", "0x22", "-2"], ["ask", "word", "2", "0x31"], "65534"),
    (["send", "data", "2", "aa bb"], ["ask", "data", "2", "0x32"], "aa bb"),
    (["send", "data", "2", "aabbcc"], ["ask", "data", "2", "0x32"], "aa bb cc"),
    (["send", "data", "2", "aa:bb:c0"], ["ask", "data", "2", "0x32"], "aa bb c0"),
    (["send", "data", "2", "0xdb", "0xaa", "bb"], ["ask", "data", "2", "0x32"], "db aa bb"),
    (["send", "data", "2", ""], ["ask", "data", "2", "0x32"], ""),
])
def test_send_and_read_back(buses, send, ask, readback):
    port = buses["default"]
    assert ok(run(*send, port=port)) == "DONE\n"
    assert ok(run(*ask, port=port)) == readback + "\n"


def test_send_simple(buses):
    assert ok(run("send", "simple", "2", "0x20", port=buses["default"])) == "DONE\n"
    out = ok(run("send", "simple", "2", "0x20", "--json", port=buses["default"]))
    assert json.loads(out) == {"result": "DONE"}


@pytest.mark.parametrize("bus, args", [
    ("default", ["send", "simple", "2", "0x24"]),
    ("custom", ["send", "word", "7", "4", "1"]),
])
def test_busy(buses, bus, args):
    assert ok(run(*args, port=buses[bus]), BUSY) == "BUSY\n"
    assert json.loads(ok(run(*args + ["--json"], port=buses[bus]), BUSY)) == {"result": "BUSY"}


def test_an_empty_block_prints_an_empty_line(buses):
    assert ok(run("ask", "data", "7", "5", port=buses["custom"])) == "\n"
    assert json.loads(ok(run("ask", "data", "7", "5", "--json", port=buses["custom"]))) == {"result": ""}


def test_options_before_the_kind(buses):
    assert ok(run("ask", "--port", buses["default"], *WINDOW, "byte", "1", "0x10")) == "42\n"


# ------------------------------------------------------------ failures

ERRORS = [
    # (bus or port, args, status, JSON code, the line on stderr, or its start when it ends in "...")
    ("default", ["ask", "byte", "2", "0x7f"], SIGNAL, "ACN", "pytavik: ACN: This command does not exist"),
    ("default", ["send", "simple", "2", "0x7f"], SIGNAL, "ACN",
     "pytavik: ACN: This command does not exist (no such command)"),
    ("default", ["ask", "byte", "9", "0x10"], SILENT, "DSC",
     "pytavik: DSC: Module doesn't respond (no device at address 9?)"),
    ("default", ["send", "data", "9", "aa"], SILENT, "DSC",
     "pytavik: DSC: Module doesn't respond (no device at address 9?)"),
    ("default", ["raw", "09", "10"], SILENT, "DSC",
     "pytavik: DSC: Module doesn't respond (no device at address 9?)"),
    ("default", ["ask", "byte", "2", "0x20"], SIGNAL, "ACK",
     "pytavik: ACK: Successful data transmission (is 0x20 a command rather than a query?)"),
    ("default", ["raw", "02", "20"], SIGNAL, "ACK",
     "pytavik: ACK: Successful data transmission (the device acknowledged a command: no data)"),
    ("default", ["ask", "word", "1", "0x10"], EXCHANGE, "EER", "pytavik: EER: General exchange error "
     "(a damaged reply, or one of another size: is 0x10 a word query?)"),
    ("custom", ["ask", "byte", "7", "1"], SIGNAL, "NOD",
     "pytavik: NOD: Required data are not ready (try again later)"),
    # askData gives b"" for NOD: the command line tells it from an empty block.
    ("custom", ["ask", "data", "7", "2"], SIGNAL, "NOD",
     "pytavik: NOD: Required data are not ready (try again later)"),
    ("custom", ["ask", "byte", "7", "3"], EXCHANGE, "EER", "pytavik: EER: General exchange error "
     "(a damaged reply, or one of another size: is 0x03 a byte query?)"),
    ("/nonexistent/ttyBUS", ["ask", "byte", "1", "2"], PORT, "PORT",
     "pytavik: cannot open /nonexistent/ttyBUS: No such file or directory"),
    ("/dev/null", ["send", "simple", "1", "2"], PORT, "PORT",
     "pytavik: cannot open /dev/null: Device file is neither tty nor legacy rs485 device"),
    ("default", ["ask", "byte", "1", "2", "--rate", "300"], USAGE, "USAGE",
     "pytavik: --rate 300: Unsupported exchange rate: it is none of the four rates after rounding "
     "(use --rate 115, 230, 460 or 921 (kbit/s), or 115200, 230400, 460800 or 921600 (bit/s))"),
    ("default", ["send", "data", "2", "00" * 200], USAGE, "USAGE", "pytavik: Data block of 200 bytes..."),
    ("default", ["raw", "01" * 200], USAGE, "USAGE", "pytavik: Raw request of 200 bytes..."),
]


@pytest.mark.parametrize("where, args, status, code, line", ERRORS,
                         ids=["%s-%s" % (e[3], "-".join(e[1][:2])) for e in ERRORS])
@pytest.mark.parametrize("as_json", [False, True], ids=["plain", "json"])
def test_errors(buses, where, args, status, code, line, as_json):
    proc = run(*args + (["--json"] if as_json else []), port=buses.get(where, where),
               window=SILENT_WINDOW if status == SILENT else WINDOW)
    assert proc.returncode == status, (proc.stdout, proc.stderr)
    assert proc.stderr.count("\n") == 1 and "Traceback" not in proc.stderr, proc.stderr
    if line.endswith("..."):
        assert proc.stderr.startswith(line[:-3]), proc.stderr
    else:
        assert proc.stderr == line + "\n"
    if as_json:
        error = json.loads(proc.stdout)
        assert error["error"] == code and error["message"] and error["message"] in proc.stderr
    else:
        assert proc.stdout == ""


@pytest.mark.parametrize("args, reply, as_json", [
    (["ask", "data", "1", "0x16"], b"\x00\xc0", False),        # a zero byte: its own CRC
    (["raw", "01", "16"], b"\x01\x07\xc0", True),               # a byte and its CRC
    (["ask", "data", "1", "0x16"], b"\xdb\xc0", True),          # nothing
], ids=["ask-zero-byte", "raw-byte-and-crc-json", "ask-empty-json"])
def test_a_reply_too_short_to_hold_data_is_a_broken_reply(args, reply, as_json):
    """A device's frame that passes its CRC test but is too short to hold
    data is a broken reply: status 6, a line that says so, EER in JSON."""
    peer = ScriptedPeer()
    try:
        peer.answer(reply)
        proc = run(*args + (["--json"] if as_json else []), port=peer.path)
    finally:
        peer.close()
    assert proc.returncode == EXCHANGE, (proc.stdout, proc.stderr)
    assert proc.stderr == "pytavik: EER: a broken reply: the device's frame is too short to hold data\n"
    if as_json:
        assert json.loads(proc.stdout) == {"error": "EER", "message": session.SHORT_REPLY}
    else:
        assert proc.stdout == ""


def test_default_port():
    proc = run("ask", "byte", "1", "2", "--port", "/nonexistent/ttyUSB0")
    assert proc.returncode == PORT
    parser = cli.build_parser()
    args = parser.parse_args(["ask", "byte", "1", "2"])
    arguments.apply_defaults(args)
    assert (args.port, args.rate, args.json) == ("/dev/ttyUSB0", 115, False)


ARGUMENT_ERRORS = [
    # (args, the parser that complains, what it says)
    (["ask"], "pytavik ask", "the following arguments are required: KIND"),
    (["ask", "qword", "1", "2"], "pytavik ask", "argument KIND: invalid choice: 'qword'"),
    # A name mistyped gets the one it is closest to; a word like none gets the list.
    (["scna"], "pytavik", "argument COMMAND: invalid choice: 'scna', did you mean 'scan'? (choose from 'emulate', "),
    (["strem", "--frames", "1"], "pytavik", "argument COMMAND: invalid choice: 'strem', did you mean 'stream'?"),
    (["send", "wrd", "2", "34", "1"], "pytavik send", "argument KIND: invalid choice: 'wrd', did you mean 'word'?"),
    (["xyz"], "pytavik", "argument COMMAND: invalid choice: 'xyz' (choose from 'emulate', "),
    (["ask", "byte", "1"], "pytavik ask byte", "the following arguments are required: COMMAND"),
    (["ask", "byte", "256", "1"], "pytavik ask byte", "argument ADDRESS: 256 is out of range 0..255"),
    (["ask", "byte", "x", "1"], "pytavik ask byte", "argument ADDRESS: 'x' is not a number"),
    (["ask", "word", "1", "-1"], "pytavik ask word", "argument COMMAND: -1 is out of range 0..255"),
    (["ask", "long", "1", "0x100"], "pytavik ask long", "argument COMMAND: 0x100 is out of range 0..255"),
    (["ask", "data", "1", "1.5"], "pytavik ask data", "argument COMMAND: '1.5' is not a number"),
    (["send", "byte", "2", "33", "256"], "pytavik send byte", "argument VALUE: 256 is out of range"),
    (["send", "byte", "2", "33", "-129"], "pytavik send byte", "argument VALUE: -129 is out of range"),
    (["send", "word", "2", "34", "65536"], "pytavik send word", "argument VALUE: 65536 is out of range"),
    (["send", "word", "2", "34", "-32769"], "pytavik send word", "argument VALUE: -32769 is out of range"),
    (["send", "simple", "2", "1", "2"], "pytavik send simple", "unrecognized arguments: 2"),
    (["ports", "--bogus"], "pytavik ports", "unrecognized arguments: --bogus"),
    (["ask", "--bogus", "byte", "1", "2"], "pytavik ask byte", "unrecognized arguments: --bogus"),
    (["emulate", "--bogus"], "pytavik emulate", "unrecognized arguments: --bogus"),
    (["send", "data", "2"], "pytavik send data", "the following arguments are required: HEX"),
    (["send", "data", "2", "abc"], "pytavik send data", "argument HEX: 'abc' has an odd number"),
    (["send", "data", "2", "zz"], "pytavik send data", "argument HEX: 'zz' is not hex data"),
    (["raw"], "pytavik raw", "the following arguments are required: HEX"),
    (["raw", "01"], "pytavik raw", "argument HEX: a request holds at least an address and a command id"),
    (["scan", "--from", "9", "--to", "8"], "pytavik scan", "argument --from: 9 is above --to 8"),
    (["scan", "--to", "256"], "pytavik scan", "argument --to: 256 is out of range 0..255"),
    (["scan", "--command", "-1"], "pytavik scan", "argument --command: -1 is out of range 0..255"),
    (["ask", "byte", "1", "2", "--rate", "fast"], "pytavik ask byte", "argument --rate: 'fast' is not a number"),
]


@pytest.mark.parametrize("args, prog, what", ARGUMENT_ERRORS, ids=[" ".join(a[0]) for a in ARGUMENT_ERRORS])
def test_argument_errors(capsys, args, prog, what):
    with pytest.raises(SystemExit) as e:
        cli.main(args)
    out, err = capsys.readouterr()
    assert e.value.code == USAGE and out == ""
    assert err.count("\n") == 1 and err.startswith(prog + ": error: " + what), err
    assert err.endswith("(see '%s --help')\n" % prog)


def test_argument_error_process():
    proc = run("send", "byte", "2", "33", "300")
    assert proc.returncode == USAGE and proc.stdout == ""
    assert proc.stderr == ("pytavik send byte: error: argument VALUE: 300 is out of range 0..255 or "
                           "-128..127 (see 'pytavik send byte --help')\n")


@pytest.mark.parametrize("text, low, high, alternative, value", [
    ("0", 0, 255, (), 0),
    ("255", 0, 255, (), 255),
    ("0xff", 0, 255, (), 255),
    ("0XFF", 0, 255, (), 255),
    ("+7", 0, 255, (), 7),
    (" 12 ", 0, 255, (), 12),
    ("010", 0, 255, (), 10),
    ("-128", 0, 255, ((-128, 127),), -128),
    ("-0x80", 0, 255, ((-128, 127),), -128),
    ("65535", 0, 65535, ((-32768, 32767),), 65535),
    ("-32768", 0, 65535, ((-32768, 32767),), -32768),
    ("256", 0, 255, (), None),
    ("-1", 0, 255, (), None),
    ("-129", 0, 255, ((-128, 127),), None),
    ("1e3", 0, 65535, (), None),
    ("0b1", 0, 255, (), None),
    ("0x", 0, 255, (), None),
    ("", 0, 255, (), None),
])
def test_parse_number(text, low, high, alternative, value):
    if value is None:
        with pytest.raises(Exception) as e:
            arguments.parse_number(text, low, high, *alternative)
        assert type(e.value).__name__ == "ArgumentTypeError"
    else:
        assert arguments.parse_number(text, low, high, *alternative) == value


@pytest.mark.parametrize("parts, data", [
    (["aa bb"], b"\xaa\xbb"),
    (["aabb"], b"\xaa\xbb"),
    (["aa:bb"], b"\xaa\xbb"),
    (["AA", "Bb"], b"\xaa\xbb"),
    (["0xaabb"], b"\xaa\xbb"),
    (["0xaa 0xbb"], b"\xaa\xbb"),
    ([" aa  bb\t"], b"\xaa\xbb"),
    ([""], b""),
    (["a"], None),
    (["aab"], None),
    (["aa-bb"], None),
    (["0x"], None),
    (["gg"], None),
])
def test_parse_hex(parts, data):
    if data is None:
        with pytest.raises(Exception) as e:
            arguments.parse_hex(parts)
        assert type(e.value).__name__ == "ArgumentTypeError"
    else:
        assert arguments.parse_hex(parts) == data


def test_the_module_and_the_emulator_agree_on_the_signals():
    assert {abbreviation: code for code, (abbreviation, _) in pytavik.signals.items()} == codes.BY_NAME
    assert [codes.name(c) for c in (codes.ACK, codes.NOD, codes.ACN, codes.ACY, codes.ACW, codes.NAK)] == [
        "ACK", "NOD", "ACN", "ACY", "ACW", "NAK"]


@pytest.mark.parametrize("code, status", [
    (0x87, SIGNAL), (0xA5, SIGNAL), (0xB4, SIGNAL), (0xC3, SIGNAL), (0xD2, SIGNAL),
    (0x84, SILENT),
    (0x96, EXCHANGE), (0x86, EXCHANGE), (0x90, EXCHANGE), (0x83, EXCHANGE), (0x81, EXCHANGE),
], ids=lambda v: "%#x" % v if v > 0x80 else str(v))
def test_signal_status(code, status):
    assert session.signal_status(pytavik, code) == status


# ------------------------------------------------------------ scan

@pytest.mark.parametrize("bus, args, lines", [
    ("default", ["--from", "0", "--to", "8"], [
        "  1 0x01 answers  ACN",
        "  2 0x02 answers  ACN",    # the default probe is nothing to any device
        "  3 0x03 answers  ACN"]),
    ("default", ["--from", "1", "--to", "3", "--command", "0x10"], [
        "  1 0x01 answers  value 42",
        "  2 0x02 answers  ACN",
        "  3 0x03 answers  ACN"]),
    ("custom", ["--from", "198", "--to", "0xca", "--probe", "0"], ["200 0xc8 answers  value 99"]),
])
def test_scan(buses, bus, args, lines):
    out = ok(run("scan", "--quiet", *args, port=buses[bus], window=SILENT_WINDOW))
    assert out.splitlines() == lines


def test_scan_json(buses):
    out = ok(run("scan", "--from", "0", "--to", "8", "--json", "--quiet", port=buses["default"],
                 window=SILENT_WINDOW))
    assert json.loads(out) == [
        {"address": 1, "value": None, "signal": "ACN"},
        {"address": 2, "value": None, "signal": "ACN"},
        {"address": 3, "value": None, "signal": "ACN"},
    ]
    out = ok(run("scan", "--from", "7", "--to", "7", "--command", "1", "--json", port=buses["custom"]))
    assert json.loads(out) == [{"address": 7, "value": None, "signal": "NOD"}]


def test_full_scan():
    """The default range is 1..254: on a bus with a device at every address
    (so that no silent address costs a generous window) those are the ones
    asked and listed."""
    everywhere = {"devices": [{"address": n, "commands": {"id": {"id": 0, "kind": "ask_byte", "value": n}}}
                              for n in range(256)]}
    with emulator.running(everywhere) as port:
        out = ok(run("scan", "--json", "--quiet", "--probe", "0", port=port))
    assert json.loads(out) == [{"address": n, "value": n, "signal": None} for n in range(1, 255)]


@pytest.mark.parametrize("as_json, stdout", [(False, ""), (True, "[]\n")])
def test_scan_finds_nobody(buses, as_json, stdout):
    proc = run("scan", "--from", "4", "--to", "8", "--quiet", *(["--json"] if as_json else []),
               port=buses["default"], window=SILENT_WINDOW)
    assert proc.returncode == SILENT and proc.stdout == stdout
    assert proc.stderr == "pytavik: DSC: no device answered at addresses 4..8\n"


def test_a_long_scan_shows_progress_lines_off_a_terminal(buses):
    """Five silent addresses at 500 ms, twice each, take five seconds: a
    line a second tells how far the scan has come."""
    proc = run("scan", "--from", "4", "--to", "8", port=buses["default"], window=SILENT_WINDOW)
    assert proc.returncode == SILENT and proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert lines[-1] == "pytavik: DSC: no device answered at addresses 4..8"
    assert len(lines) >= 3, lines
    for line in lines[:-1]:
        assert re.fullmatch(r"pytavik scan: [1-4]/5 asked, at address [5-8], 0 found", line), lines


def test_scanning_the_default_bus_changes_no_device(tmp_path):
    """Every device's state, as its queries and the stream show it, is the
    same after a scan of the addresses around the devices, and every request
    of the scan was the probe: ADDRESS 0xff."""
    record = tmp_path / "requests.txt"
    states = [(1, 0x10), (1, 0x12), (1, 0x16), (2, 0x30), (2, 0x31), (2, 0x32)]
    with emulator.running(record=str(record)) as port:
        with pytavik.RS485(port, 115, timeout=0.5) as x:
            assert x.sendData(2, b"kept") == pytavik.RS485.DONE
            before = [x.askData(a, c) for a, c in states]
        out = ok(run("scan", "--from", "0", "--to", "8", "--quiet", port=port, window=SILENT_WINDOW))
        assert [line.split()[0] for line in out.splitlines()] == ["1", "2", "3"]
        with pytavik.RS485(port, 115, timeout=0.5) as x:
            assert [x.askData(a, c) for a, c in states] == before
            assert x.readData(0.3) is None                              # no stream started
            assert x.sendSimpleCommand(2, 0x20) == pytavik.RS485.DONE   # not made busy
    frames = [wire.decode(bytes.fromhex(line)) for line in record.read_text().splitlines()]
    scan = frames[1 + len(states):1 + len(states) + 9]
    assert [f[:2] for f in scan] == [bytes((address, 0xFF)) for address in range(9)]


def test_scan_without_port():
    proc = run("scan", port="/nonexistent/ttyBUS")
    assert proc.returncode == PORT and proc.stdout == ""
    assert proc.stderr == "pytavik: cannot open /nonexistent/ttyBUS: No such file or directory\n"


def _wait_for(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


@pytest.mark.parametrize("as_json", [False, True], ids=["plain", "json"])
def test_scan_interrupted(tmp_path, as_json):
    """Ctrl-C in a scan prints the devices found so far and exits 130."""
    record = tmp_path / "requests.txt"
    device = {"devices": [{"address": 1, "commands": {"id": {"id": 0, "kind": "ask_byte", "value": 7}}}]}
    with emulator.running(device, record=str(record)) as port:
        # Every address up to 255 is asked, each silent one costs the reply window
        # and as long again: the scan is still going when the emulator has seen the
        # request to address 2, and device 1's answer has come by then.
        proc = subprocess.Popen(
            [sys.executable, "-m", "pytavik_tools", "scan", "--from", "1", "--to", "255", "--probe", "0",
             "--port", port]
            + WINDOW + (["--json"] if as_json else []),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, universal_newlines=True,
            # A test run started in the background ignores SIGINT, and so would the scan.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            _wait_for(lambda: record.exists() and "\n02 " in "\n" + record.read_text())
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert proc.returncode == 130, (out, err)
    assert "Traceback" not in err, err
    if as_json:
        assert json.loads(out) == [{"address": 1, "value": 7, "signal": None}]
    else:
        assert out == "  1 0x01 answers  value 7\n"


def test_scan_progress_on_a_terminal(buses):
    master, slave = os.openpty()
    try:
        proc = run("scan", "--from", "0", "--to", "5", port=buses["default"], stderr=slave, window=SILENT_WINDOW)
        os.close(slave)
        slave = None
        shown = b""
        while select.select([master], [], [], 0.5)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:   # the terminal has no writer left
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    assert proc.returncode == OK
    assert [int(line.split()[0]) for line in proc.stdout.splitlines()] == [1, 2, 3]
    text = shown.decode()
    assert "scanning [" in text and "/6" in text
    assert text.endswith("\r\033[K")   # the bar is wiped at the end


# ------------------------------------------------------------ help, demo

HELP = [[], ["emulate"], ["ask"], ["ask", "byte"], ["ask", "word"], ["ask", "long"], ["ask", "data"],
        ["send"], ["send", "simple"], ["send", "byte"], ["send", "word"], ["send", "data"],
        ["raw"], ["scan"], ["demo"], ["monitor"]]


# Pages that take hex data, and pages that take a VALUE.
HEX_PAGES = [["send"], ["send", "data"], ["raw"]]
VALUE_PAGES = [["send"], ["send", "byte"], ["send", "word"]]


@pytest.mark.parametrize("args", HELP, ids=lambda a: " ".join(a) or "pytavik")
def test_help(capsys, args):
    with pytest.raises(SystemExit) as e:
        cli.main(args + ["--help"])
    out = capsys.readouterr().out
    assert e.value.code == 0
    assert out.startswith("usage: pytavik" + "".join(" " + a for a in args))
    # The exit-status table is shown once, on pytavik --help; the bus
    # subcommands point to it.
    table = "exit status:\n  0 " in out and "  7    port error" in out
    assert table == (args == [])
    if args[:1] not in ([], ["emulate"], ["demo"], ["monitor"]):
        assert "exit status: see 'pytavik --help'." in out
    # A page explains only what it takes.
    assert ("HEX data:" in out) == (args in HEX_PAGES)
    assert ("VALUE 0.." in out) == (args in VALUE_PAGES)


def test_cli_does_not_import_the_extension():
    code = "import sys; from pytavik_tools import cli; cli.build_parser(); print('pytavik' in sys.modules)"
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, env=ENV,
                          universal_newlines=True, timeout=30)
    assert proc.stdout == "False\n"


def test_a_run_imports_the_code_of_its_own_subcommand_only():
    """Each start of the command pays for what it imports: `pytavik ask` in a
    script's loop must not load the emulator, the monitor or the console."""
    code = ("import sys; from pytavik_tools.cli import program; status = program.run(sys.argv[1:]); "
            "print(status, sorted(m.rsplit('.', 1)[1] for m in sys.modules if m.startswith('pytavik_tools.cli.cmd_')), "
            "[m for m in ('pytavik_tools.emulator', 'pytavik_tools.monitor', 'code', 'importlib.metadata') "
            "if m in sys.modules])")
    proc = subprocess.run([sys.executable, "-c", code, "ask", "byte", "1", "2", "--port", "/nonexistent/ttyBUS"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, universal_newlines=True,
                          timeout=60)
    assert proc.stdout == "%d ['cmd_ask'] []\n" % PORT, proc.stdout + proc.stderr
    # --version looks the version up when asked, and prints it on stdout.
    proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "--version"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=ENV, universal_newlines=True, timeout=60)
    assert (proc.returncode, proc.stdout.split(" ")[0], proc.stderr) == (0, "pytavik", ""), proc


def test_console_script():
    script = os.path.join(os.path.dirname(sys.executable), "pytavik")
    if not os.path.exists(script):
        pytest.skip("pytavik is not installed next to this interpreter")
    proc = subprocess.run([script, "ask", "byte", "1", "2", "--port", "/nonexistent/ttyBUS"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=30)
    assert proc.returncode == PORT and proc.stderr.startswith("pytavik: cannot open /nonexistent/ttyBUS")


DEMO_SECTIONS = [
    "Queries: device 1, the sensor",
    "Commands and read-backs: device 2, the actuator",
    "Busy and not ready: device 2",
    "Errors",
    "Stream: device 3, the streamer",
    "Stream view: device 3 streaming for 2 s, read with pytavik_tools.streaming",
    "Bus monitor: pytavik monitor on the emulator's tap, a second adapter on the bus",
]
DEMO_RESULTS = [
    "| x.askLong(1, 0x14)                 | -123456",
    "| x.askData(1, 0x16)                 | b'EMU-SENSOR-1'",
    "| x.askByte(2, 0x30)                 | 7",
    "| x.askWord(2, 0x31)                 | 1500",
    "| x.askData(2, 0x32)                 | b'\\x01\\xc0\\xdb\\xff'",
    "| x.sendSimpleCommand(2, 0x24)       | 1 (BUSY)",
    "| x.askData(2, 0x33)                 | b''",
    "| x.askByte(2, 0x7f)                 | ErrSignal ACN: This command does not exist",
    "| x.askByte(9, 0x10)                 | ErrSignal DSC: Module doesn't respond",
    "| x.readData(1.0)                    | (5, 1, array('H', [2000,",
    "| x.readData(1.0)                    | (5, 3, array('H', [",
    "| x.readData(0.1)                    | None",
]


def test_demo():
    proc = run("demo", timeout=120)
    assert proc.returncode == OK, (proc.stdout, proc.stderr)
    assert proc.stderr == ""
    out = proc.stdout
    assert out.startswith("pytavik demo: emulated bus on /dev/")
    assert out.splitlines()[1] == "reply window 500 ms (generous, for a busy machine; the default is 10 ms)"
    assert ", 115, timeout=0.5, matchReply=True)" in out.splitlines()[2]
    assert out.splitlines()[3].startswith("  (matchReply: an answer must carry the request's address and command")
    assert "\n".join(s for s in DEMO_SECTIONS) == "\n".join(s for s in out.splitlines() if s in DEMO_SECTIONS)
    for row in DEMO_RESULTS:
        assert row in out, row
    assert "not as expected" not in out
    view = out.split("Stream view:")[1].splitlines()
    assert view[5].startswith("  tag 5 ") and " |" in view[5]             # the plot of the stream
    assert " frames, " in view[13] and ", 0 lost, 0 damaged in 2." in view[13]
    monitor = out.split("Bus monitor:")[1]
    assert "02 22 dc 05 e4                 request  to 2: command 0x22 arguments dc 05" in monitor
    # The tap copies request and answer together: no time is measured.
    assert "signal   ACN This command does not exist  from 2 (0x7f)" in monitor
    assert "\n  summary: 8 frames in " in monitor
    poll = out.split("\nPolling: pytavik poll, a three-line points file into SQLite\n")[1]
    assert "  pytavik poll: " in poll and " reads in 2." in poll
    assert "  main  1       temperature " in poll and " °C    ok\n" in poll
    assert out.splitlines()[-1].startswith("pytavik demo: done, every call gave what it should")
