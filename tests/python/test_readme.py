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


def test_the_quick_start_points_file_polls_the_emulator_into_sqlite(tmp_path):
    """The quick start's three-line points file is the demo's, and polls the
    emulator into readings.sqlite as the quick start says."""
    import sqlite3
    from contextlib import closing

    from pytavik_tools import running
    from pytavik_tools.poll import demo_view as demo

    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    points = re.search(r"cat > points.toml <<'END'\n(.*?)END\n", text, re.S).group(1)
    assert points == demo.POINTS and len(points.splitlines()) == 3
    (tmp_path / "points.toml").write_text(points, encoding="utf-8")
    with running() as path:
        env = dict(os.environ, PYTAVIK_PORT=path,
                   PYTHONPATH=PACKAGE_PARENT + os.pathsep + os.environ.get("PYTHONPATH", ""))
        proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "poll", "points.toml", "--seconds", "1.5"],
                              capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=60)
    assert proc.returncode == 0, proc.stderr
    with closing(sqlite3.connect(str(tmp_path / "readings.sqlite"))) as c:
        rows = c.execute("SELECT bus, device, point, unit, status FROM readings").fetchall()
    # A busy machine may make a read miss the default 10 ms window (DSC).
    assert len(rows) >= 3 and {r[:4] for r in rows} == {("main", "1", "temperature", "°C")}
    assert {r[4] for r in rows} <= {"ok", "DSC"} and "ok" in {r[4] for r in rows}
