"""What the tests of ``pytavik poll`` share: the emulated bus they poll, points
files, the command in its own process, and reading its outputs back.

Every bus in these points files gets a generous reply window (WINDOW): the
emulator answers at once, but a busy machine may hold it up."""
import json
import os
import signal
import subprocess
import sys
import time

import pytavik_tools

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(pytavik_tools.__file__)))
ENV = dict(os.environ, PYTHONPATH=PACKAGE_PARENT + os.pathsep + os.environ.get("PYTHONPATH", ""))

WINDOW = 0.5   # seconds: the reply window of the buses the tests poll
GENEROUS_WINDOW = 2.0   # seconds: for a test that a device missing its window would fail

# The emulated devices: what each command answers.
BUS = {"devices": [
    {"address": 1, "name": "sensor", "commands": {
        "status": {"id": 0x10, "kind": "ask_byte", "value": 42},
        "counter": {"id": 0x11, "kind": "ask_byte", "value": {"count": {"start": 0, "step": 1}}},
        "serial": {"id": 0x12, "kind": "ask_word", "value": 4660},
        "offset": {"id": 0x14, "kind": "ask_long", "value": -123456},
        "block": {"id": 0x16, "kind": "ask_data", "value": [0x18, 0xFC, 7]},
        "later": {"id": 0x17, "kind": "ask_data", "value": [1, 2], "not_ready": {"reads": 1000000}},
        "ticks": {"id": 0x18, "kind": "ask_word", "value": {"count": {"start": 0, "step": 1}}},
    }},
    {"address": 2, "name": "meter", "commands": {
        "power": {"id": 0x20, "kind": "ask_word", "value": 1500},
        "energy": {"id": 0x21, "kind": "ask_long", "value": 99999},
    }},
]}


def points_file(path, body, port, timeout=WINDOW, extra=""):
    """A points file at ``path``: one bus on ``port``, then ``body``."""
    path.write_text('[[bus]]\nname = "main"\nport = "%s"\ntimeout = %s\n%s\n%s' % (port, timeout, extra, body),
                    encoding="utf-8")
    return str(path)


def command(*args):
    return [sys.executable, "-m", "pytavik_tools", "poll"] + [str(a) for a in args]


def run(*args, cwd=None, timeout=120, env=None):
    """``pytavik poll ARGS`` in a process, to its end."""
    return subprocess.run(command(*args), capture_output=True, text=True, env=env or ENV, cwd=cwd, timeout=timeout)


def start(*args, cwd=None, stdout=subprocess.PIPE, env=None):
    """``pytavik poll ARGS`` in a process that runs on; SIGINT reaches it even
    from a test run started in the background (which ignores SIGINT)."""
    return subprocess.Popen(command(*args), stdout=stdout, stderr=subprocess.PIPE, text=True, env=env or ENV, cwd=cwd,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def stop(proc, signum=signal.SIGINT, timeout=60):
    """Send ``signum`` and wait for the end: (status, stdout, stderr)."""
    proc.send_signal(signum)
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out, err


def wait_for(condition, timeout=60.0, what="the condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def jsonl(path):
    """The readings of a JSON lines file, each checked to be whole."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.splitlines()]


def _lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().count("\n")
    except FileNotFoundError:
        return 0


def lines_of(path, count):
    """Wait until the file at ``path`` holds ``count`` whole lines."""
    return wait_for(lambda: _lines(path) >= count, what="%d lines in %s" % (count, path))
