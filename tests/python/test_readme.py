"""The README's examples that run without hardware, run as a user would."""

import os
import re
import subprocess
import sys

import pytavik_tools

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(pytavik_tools.__file__)))


def snippet_after(heading):
    """The first python code block of the README after the text ``heading``."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    rest = text[text.index(heading):]
    return re.search(r"```python\n(.*?)```", rest, re.S).group(1)


def test_no_hardware_snippet_runs_as_it_stands():
    code = snippet_after("No hardware?")
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, timeout=120, cwd=os.path.expanduser("~"))
    # Whatever the exchange gives on a busy machine, the snippet itself must
    # not fail for want of an import or a name.
    assert "NameError" not in proc.stderr and "ImportError" not in proc.stderr, proc.stderr
    if proc.returncode == 0:
        assert proc.stdout == "b'EMU-SENSOR-1'\n"
    else:
        assert "pytavik.ErrSignal: DSC" in proc.stderr, proc.stderr


def test_the_asyncio_polling_snippet_runs_and_is_the_example():
    """The README's polling example is examples/aio_poll.py's code (which
    test_aio runs and checks), and runs as it stands on two emulated buses."""
    from pytavik_tools import running

    code = snippet_after("Polling three devices")
    with open(os.path.join(ROOT, "examples", "aio_poll.py"), encoding="utf-8") as f:
        assert code in f.read()
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    with running() as a, running() as b:
        proc = subprocess.run([sys.executable, "-c", code, a, b, "0.6"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, env=env, timeout=120,
                              cwd=os.path.expanduser("~"))
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    names = ("A1 temperature ", "A2 setpoint ", "B1 serial ")
    lines = proc.stdout.splitlines()
    # Every point was polled (on a busy machine a read may time out or end as DSC).
    assert {n for n in names for line in lines if line.startswith(n)} == set(names), lines
