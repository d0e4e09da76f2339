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
WINDOW = ["--timeout", "500"]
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
    lines = [line for line in proc.stderr.splitlines() if not line.startswith("pytavik stream: ")]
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
    signal came, and never a traceback of a run."""
    statuses = []
    for attempt in range(60):
        proc = subprocess.Popen([sys.executable, "-c", SCRIPT, "ask", "byte", "1", "2",
                                 "--port", "/nonexistent/ttyBUS"], env=ENV,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                # A test run started in the background ignores SIGINT.
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        time.sleep((attempt % 30) * 0.005)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        statuses.append(proc.returncode)
        assert "NameError" not in err, err
        # No traceback through a run: only, perhaps, through the import of
        # the entry point itself, a few lines that define main().
        ours = [line for line in err.splitlines() if "pytavik_tools" in line]
        assert all(line.endswith("in <module>") for line in ours), err
        assert proc.returncode in (130, -signal.SIGINT, 1, 7), (proc.returncode, err)
        if proc.returncode == 1:
            # the interpreter's own start-up
            assert "Fatal Python error" in err or err.strip() == "KeyboardInterrupt", err
        if proc.returncode == 7:
            assert err.startswith("pytavik: cannot open /nonexistent/ttyBUS")
    assert 130 in statuses


def test_bare_pytavik_prints_its_help():
    proc = subprocess.run([sys.executable, "-c", SCRIPT], env=ENV, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert proc.returncode == 2 and proc.stderr == ""
    assert proc.stdout.startswith("usage: pytavik") and "exit status:" in proc.stdout
