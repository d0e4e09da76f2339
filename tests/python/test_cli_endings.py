"""How a run of the command line ends when its surroundings fail: standard
output that cannot be written (a full device, a closed stdout) and Ctrl-C at
any moment, start-up included.  The command line runs as a process, as from
a shell, against the emulator."""

import os
import signal
import subprocess
import sys
import time

import pytest

import pytavik_tools
from pytavik_tools import emulator

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(pytavik_tools.__file__)))
ENV = dict(os.environ, PYTHONPATH=PACKAGE_PARENT + os.pathsep + os.environ.get("PYTHONPATH", ""))
WINDOW = ["--timeout", "2000"]   # generous: a reply ends the wait at once
# What the installed ``pytavik`` script runs.
SCRIPT = "import sys; from pytavik_tools.cli import main; sys.exit(main())"
OUTPUT = 1


@pytest.fixture(scope="module")
def bus():
    with emulator.running() as path:
        yield path


def _closed_stdout():
    os.close(1)


def _full_stdout():
    fd = os.open("/dev/full", os.O_WRONLY)
    os.dup2(fd, 1)
    os.close(fd)


RUNS = [
    ["ask", "byte", "1", "0x10"],
    ["ask", "data", "1", "0x16", "--json"],
    ["scan", "--to", "3"],
    ["stream", "--start", "3 0x40", "--stop", "3 0x41", "--frames", "3", "--json"],
    ["stream", "--start", "3 0x40", "--stop", "3 0x41", "--frames", "3", "--out", "-"],
]


@pytest.mark.parametrize("stdout, error", [(_full_stdout, "No space left on device"),
                                           (_closed_stdout, "standard output is closed")],
                         ids=["full", "closed"])
@pytest.mark.parametrize("args", RUNS, ids=lambda a: " ".join(a[:2]) + (" " + a[-1] if a[-1][0] in "-" else ""))
def test_output_errors_end_with_one_line_and_status_1(bus, args, stdout, error):
    proc = subprocess.run([sys.executable, "-c", SCRIPT] + args + ["--port", bus] + WINDOW, env=ENV,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60, preexec_fn=stdout)
    lines = [line for line in proc.stderr.splitlines()
             if not line.startswith(("pytavik stream: ", "pytavik scan: "))]
    assert proc.returncode == OUTPUT, proc.stderr
    assert lines == ["pytavik: cannot write to standard output: " + error], proc.stderr
    if args[0] == "stream":
        # The device was stopped all the same.
        import pytavik
        with pytavik.RS485(bus, 115, timeout=0.5) as x:
            x.resetData()
            assert x.readData(0.3) is None


def test_the_demo_on_a_full_device():
    proc = subprocess.run([sys.executable, "-c", SCRIPT, "demo"], env=ENV, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120, preexec_fn=_full_stdout)
    assert proc.returncode == OUTPUT
    assert proc.stderr == "pytavik: cannot write to standard output: No space left on device\n"


def test_a_reader_gone_is_still_quiet(bus):
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, "ask", "byte", "1", "0x10", "--port", bus] + WINDOW,
                            env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()                 # the reader has gone before anything is written
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.wait(timeout=60) == 141 and err == b""


def test_ctrl_c_at_any_moment_gives_130():
    """SIGINT at moments spread over a whole run, start-up included.

    Before the program's first line the interpreter is still starting and
    answers a Ctrl-C in its own way (killed by SIGINT, which a shell shows
    as 130, or status 1 with its own "Fatal Python error"); from main() on,
    the status is 130, or the command's own when it was over before the
    signal came, and never a traceback of a run.  The moments are spread
    over a run as long as one takes here and now (a loaded machine starts an
    interpreter slowly); main() is a small part of it, so the moments then
    close in on it until one falls there."""
    argv = [sys.executable, "-c", SCRIPT, "ask", "byte", "1", "2", "--port", "/nonexistent/ttyBUS"]

    def interrupted(delay):
        proc = subprocess.Popen(argv, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True,
                                # A test run started in the background ignores SIGINT.
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        assert "NameError" not in err, err
        # No traceback through a run: only, perhaps, through the import of
        # the entry point itself, a few lines that define main().  Killed by
        # SIGINT, the interrupt came before main()'s guard (at its very first
        # instruction, say): everything inside the guard ends with 130.
        ours = [line for line in err.splitlines() if "pytavik_tools" in line]
        if proc.returncode != -signal.SIGINT:
            assert all(line.endswith("in <module>") for line in ours), err
        assert proc.returncode in (130, -signal.SIGINT, 1, 7), (proc.returncode, err)
        if proc.returncode == 1:
            # The interpreter's own start-up: CPython's words, or PyPy's
            # ("debug: OperationError:", then "debug:  operror-type: KeyboardInterrupt").
            assert ("Fatal Python error" in err or err.strip() == "KeyboardInterrupt"
                    or "operror-type: KeyboardInterrupt" in err), err
        if proc.returncode == 7:
            # The command ran to its end: the interrupt came after it, or the
            # interpreter lost it in a callback of its import machinery (it
            # says "Exception ignored in: ..." and goes on).
            assert err.splitlines()[-1].startswith("pytavik: cannot open /nonexistent/ttyBUS"), err
        return proc.returncode

    started = time.monotonic()
    subprocess.run(argv, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    whole = time.monotonic() - started
    statuses = [interrupted(whole * k / 29) for k in range(30)]
    # Between a moment too early (the interpreter still starting) and one
    # too late (the command over), halve the interval.
    early, late = 0.0, 1.5 * whole
    for _ in range(30):
        if 130 in statuses:
            break
        status = interrupted((early + late) / 2)
        statuses.append(status)
        if status == 7:
            late = (early + late) / 2
        elif status != 130:
            early = (early + late) / 2
    assert 130 in statuses, statuses


def test_bare_pytavik_prints_its_help():
    proc = subprocess.run([sys.executable, "-c", SCRIPT], env=ENV, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert proc.returncode == 2 and proc.stderr == ""
    assert proc.stdout.startswith("usage: pytavik") and "exit status:" in proc.stdout


# ------------------------------------------------------------ messages that say what to do

def _run(args, env=None, timeout=60):
    return subprocess.run([sys.executable, "-c", SCRIPT] + args, env=env or ENV, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)


def test_pytavik_port_is_the_default_of_every_port(bus):
    env = dict(ENV, PYTAVIK_PORT=bus)
    proc = _run(["ask", "byte", "1", "0x10"] + WINDOW, env=env)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "42\n", "")
    # --port still wins
    proc = _run(["ask", "byte", "1", "0x10", "--port", "/nonexistent/ttyBUS"], env=env)
    assert proc.returncode == 7 and "/nonexistent/ttyBUS" in proc.stderr
    for page in (["ask", "byte"], ["send", "data"], ["raw"], ["scan"], ["stream"], ["shell"], ["monitor"]):
        assert "$PYTAVIK_PORT" in _run(page + ["--help"]).stdout, page


def test_a_missing_default_port_says_what_to_do(tmp_path):
    env = {k: v for k, v in ENV.items() if k != "PYTAVIK_PORT"}
    proc = _run(["ask", "byte", "1", "2"], env=env)
    if os.path.exists("/dev/ttyUSB0"):
        pytest.skip("this machine has a /dev/ttyUSB0")
    assert proc.returncode == 7 and proc.stderr.count("\n") == 1
    assert proc.stderr.startswith("pytavik: cannot open /dev/ttyUSB0: No such file or directory (no --port given")
    assert "--port PATH" in proc.stderr and "PYTAVIK_PORT=PATH" in proc.stderr and "pytavik emulate" in proc.stderr


@pytest.mark.parametrize("rate, used", [(200, "230.4 kbit/s (230400 bit/s)"), (100, "115.2 kbit/s (115200 bit/s)")])
def test_a_rate_that_is_not_one_of_the_four_gets_a_note(bus, rate, used):
    proc = _run(["ask", "byte", "1", "0x10", "--port", bus, "--rate", str(rate)] + WINDOW)
    assert proc.returncode == 0 and proc.stdout == "42\n"
    assert proc.stderr == ("pytavik: note: --rate %d is taken as %s, the nearest of the four rates: "
                           "115, 230, 460 or 921\n" % (rate, used))


@pytest.mark.parametrize("rate", ["115200", "115"])
def test_the_rate_in_bit_per_second_is_taken_as_serial_tools_take_it(bus, rate):
    proc = _run(["ask", "byte", "1", "0x10", "--port", bus, "--rate", rate] + WINDOW)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "42\n", "")


@pytest.mark.parametrize("page", [["ask", "byte", "1", "2"], ["send", "simple", "1", "2"], ["raw", "01"],
                                  ["scan"], ["stream"], ["shell"], ["monitor"]])
@pytest.mark.parametrize("given, kbps", [("115200", 115), ("230400", 230), ("460800", 460), ("921600", 921),
                                         ("921", 921), ("0x1C200", 115)])
def test_every_page_takes_the_four_rates_in_bit_per_second(page, given, kbps):
    from pytavik_tools import cli
    args = cli.build_parser().parse_args(page + ["--rate", given])
    assert args.rate == kbps


def test_a_rate_in_bit_per_second_that_is_not_one_of_the_four_is_refused(bus):
    proc = _run(["ask", "byte", "1", "0x10", "--port", bus, "--rate", "9600"] + WINDOW)
    assert proc.returncode == 2 and proc.stdout == "" and proc.stderr.count("\n") == 1
    assert "--rate 9600: Unsupported exchange rate" in proc.stderr and "115200" in proc.stderr


@pytest.mark.parametrize("args, what", [
    (["stream", "--frames", "0"], "argument --frames: 0 frames: give 1 or more"),
    (["ask", "byte", "1", "2", "--timeout", "0"],
     "argument --timeout: 0 ms: the reply window must be above 0 and at most 10000 ms (10 s)"),
])
def test_argument_messages_say_what_to_do(args, what):
    proc = _run(args)
    assert proc.returncode == 2 and what in proc.stderr and proc.stderr.count("\n") == 1, proc.stderr


def test_a_negative_hex_value_is_a_value(bus):
    proc = _run(["send", "byte", "2", "0x21", "-0x01", "--port", bus] + WINDOW)
    assert (proc.returncode, proc.stdout) == (0, "DONE\n"), proc.stderr
    assert _run(["ask", "byte", "2", "0x30", "--port", bus] + WINDOW).stdout == "255\n"


def test_stream_hints_and_warnings(bus):
    # A silent bus, no --start: a hint at --start.
    proc = _run(["stream", "--port", bus, "--seconds", "0.3"] + WINDOW)
    assert proc.returncode == 0
    summary, hint = proc.stderr.splitlines()
    assert summary == "pytavik stream: 0 frames, 0 samples, 0 lost, 0 damaged in %s s" % summary.split()[-2]
    assert hint.startswith("pytavik stream: no frame came") and "--start" in hint
    # --start without --stop: one frame (no rate), and a warning.
    proc = _run(["stream", "--port", bus, "--start", "3 0x40", "--frames", "1", "--json"] + WINDOW)
    try:
        assert proc.returncode == 0
        summary, warning = proc.stderr.splitlines()
        assert "frames/s" not in summary and summary.startswith("pytavik stream: 1 frame, 8 samples")
        assert warning == ('pytavik stream: warning: the device at address 3 keeps streaming: give --stop '
                           '"ADDRESS COMMAND" to stop it at the end')
    finally:
        # The device streams: its frames must not be taken for the stop's answer.
        assert _run(["send", "simple", "3", "0x41", "--port", bus, "--match-reply"] + WINDOW).returncode == 0


def test_a_hung_up_line_says_so(tmp_path):
    with emulator.Emulator({"devices": [{"address": 1, "commands": {
            "bye": {"id": 1, "kind": "ask_byte", "value": 1, "fault": {"hangup": True}}}}]}) as emu:
        proc = _run(["ask", "byte", "1", "1", "--port", emu.path] + WINDOW)
        emu.proc.wait(timeout=30)      # the fault ends the emulator
    assert proc.returncode == 7, proc.stderr
    # (End of file or EIO: whichever the link's call meets first.)
    assert proc.stderr.startswith("pytavik: %s: the line hung up (" % emu.path), proc.stderr
    assert "the adapter was unplugged or the emulator stopped" in proc.stderr


# ------------------------------------------------------------ shell

def test_shell_through_a_pipe(bus):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, "shell", "--port", bus] + WINDOW, env=ENV,
                          input="print(x.askByte(1, 0x10))\nprint(pytavik.RS485.DONE, x.closed)\n",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [">>>", "42", ">>>", "0", "False", ">>>"]
    banner = [line for line in proc.stderr.splitlines() if line]
    assert len(banner) == 2 and banner[0].startswith("pytavik ") and (" shell on %s " % bus) in banner[0]


def _shown(seen, texts):
    """Whether ``texts`` appear in ``seen`` one after another (a line
    editor may draw control sequences between them)."""
    at = 0
    for text in texts:
        at = seen.find(text.encode(), at)
        if at < 0:
            return False
        at += len(text)
    return True


def _read_until(fd, *texts, timeout=30.0):
    import select
    seen = b""
    deadline = time.monotonic() + timeout
    while not _shown(seen, texts):
        left = deadline - time.monotonic()
        assert left > 0, seen
        if select.select([fd], [], [], left)[0]:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen.decode(errors="replace")


# Keys typed into the shell: bytes are written, a text is waited for.
@pytest.mark.parametrize("term, keys, history", [
    # Tab completes x.askW to x.askWord( (the line is a syntax error but for the
    # completion); the line is kept in the history.
    ("xterm", [b"x.askW\t", "(", b"1, 0x12)\r"], True),
    # A terminal the line editor cannot drive still gets a console.
    ("dumb", [b"x.askWord(1, 0x12)\r"], False),
], ids=["completion and history", "without capabilities"])
def test_shell_on_a_terminal_answers_and_closes_the_port(bus, tmp_path, term, keys, history):
    import pytavik
    master, slave = os.openpty()
    env = dict(ENV, HOME=str(tmp_path), TERM=term)
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, "shell", "--port", bus] + WINDOW, env=env,
                            stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    try:
        assert "Ctrl-D" in _read_until(master, ">>> ")
        for key in keys:
            if isinstance(key, bytes):
                os.write(master, key)
            else:
                _read_until(master, key)
        assert "4660" in _read_until(master, "4660", ">>> ")   # Ctrl-D waits for the prompt
        os.write(master, b"\x04")                       # Ctrl-D
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    # The port is closed: another program may claim it.
    with pytavik.RS485(bus, 115, timeout=0.5) as x:
        assert x.askByte(1, 0x10) == 42
    if history:
        assert "x.askWord(1, 0x12)" in (tmp_path / ".pytavik_history").read_text()
