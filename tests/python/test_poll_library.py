"""``pytavik_tools.poll`` as a library: a poller with callbacks and outputs of
one's own, stopped from another thread; a callback that is slow or fails
never holds up the reads; the package passes mypy --strict."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from pytavik_tools import emulator
from pytavik_tools.poll import DeliveryError, Output, Poller, loads
from checker import mypy_command
from polling import BUS, wait_for

POINTS = """\
[[bus]]
port = "%s"
timeout = 0.5

[[device]]
name = "sensor"
address = 1
point = [
  { name = "ticks", command = 0x18, kind = "word", every = 0.05 },
  { name = "serial", command = 0x12, kind = "word", every = 0.05 },
]

[[device]]
name = "meter"
address = 2
point = [{ name = "power", command = 0x20, kind = "word", every = 0.05 }]
"""


@pytest.fixture(scope="module")
def points():
    with emulator.running(BUS) as path:
        yield loads(POINTS % path)


def test_callbacks_come_in_order_from_the_delivery_thread(points):
    seen = []
    poller = Poller(points, on_reading=lambda r: seen.append((r, threading.current_thread().name)))
    stopper = threading.Timer(1.0, poller.stop)     # stop() from another thread
    stopper.start()
    started = time.monotonic()
    summary = poller.run()
    assert time.monotonic() - started < 10
    assert {name for _, name in seen} == {"pytavik-poll-delivery"}
    readings = [r for r, _ in seen]
    assert summary.reads == len(readings) >= 15 and summary.failed == 0
    ticks = [r.value for r in readings if r.point == "ticks"]
    assert ticks == list(range(ticks[0], ticks[0] + len(ticks)))
    assert [r.time for r in readings] == sorted(r.time for r in readings)


def test_read_once_in_the_files_order(points):
    class Kept(Output):
        name = "kept"

        def __init__(self):
            self.got, self.flushed, self.closed = [], 0, False

        def write(self, readings):
            self.got += readings

        def flush(self):
            self.flushed += 1

        def close(self):
            self.closed = True

    kept = Kept()
    readings = Poller(points, outputs=[kept]).read_once()
    assert [(r.device, r.point, r.value, r.status) for r in readings] == [
        ("sensor", "ticks", readings[0].value, "ok"), ("sensor", "serial", 4660, "ok"), ("meter", "power", 1500, "ok")]
    assert sorted(kept.got) == sorted(readings) and kept.flushed >= 1 and kept.closed
    with pytest.raises(RuntimeError):
        poller = Poller(points)
        poller.read_once()
        poller.run(0.1)                              # a poller runs once


def test_a_slow_callback_holds_up_no_read_and_the_queue_is_bounded(points):
    release = threading.Event()
    taken = []

    def slow(reading):
        taken.append(reading)
        release.wait(30)                              # stuck until the end

    poller = Poller(points, on_reading=slow, queue_limit=5)
    poller.start()
    # 60 reads a second go on while the callback sits on its first reading
    # (a loaded machine may take longer to get to 40 of them).
    deadline = time.monotonic() + 60
    while sum(w.stats.reads for w in poller.workers) < 40 and time.monotonic() < deadline:
        time.sleep(0.05)
    poller.stop()
    release.set()
    summary = poller.join()
    assert summary.reads >= 40
    assert summary.dropped["on_reading"] >= summary.reads - 5 - len(taken)
    assert summary.dropped["on_reading"] > 0
    assert any(line.startswith("dropped: on_reading ") for line in summary.lines())


def test_an_output_held_up_keeps_its_readings_and_holds_up_nothing_else(points):
    """An output whose writes fail with an OSError (a full disk) for a while:
    the reads and the callback go on, the output says so, and once it writes
    again it has every reading, in order; nothing is lost."""
    class Stalled(Output):
        name = "stalled"

        def __init__(self):
            self.got, self.failing = [], True

        def write(self, readings):
            if self.failing:
                raise OSError(28, "No space left on device")
            self.got += readings

    stalled, seen, events = Stalled(), [], []
    poller = Poller(points, outputs=[stalled], on_reading=seen.append,
                    on_output_event=lambda name, text: events.append((name, text)))
    poller.start()
    try:
        wait_for(lambda: len(seen) >= 40 and events, what="readings while the output is held up")
        assert stalled.got == []
        stalled.failing = False
        wait_for(lambda: len(events) >= 2, what="the output writing again")
    finally:
        poller.stop()
        summary = poller.join()
    assert events == [("stalled", "cannot write to stalled: No space left on device; free some space on its disk; "
                                  "its readings wait (100000 at most)"), ("stalled", "writing to stalled again")]
    assert stalled.got == seen and len(seen) == summary.reads
    assert not any(summary.dropped.values())


def test_a_broken_output_ends_the_run(points):
    """An error that trying again cannot mend (not an OSError) ends the run, as a callback's does."""
    class Broken(Output):
        name = "broken"
        closed = False

        def write(self, readings):
            raise ValueError("cannot take a reading")

        def close(self):
            Broken.closed = True

    poller = Poller(points, outputs=[Broken()])
    started = time.monotonic()
    with pytest.raises(DeliveryError) as e:
        poller.run(seconds=60)
    assert time.monotonic() - started < 30
    assert e.value.name == "broken" and "cannot take a reading" in str(e.value)
    assert Broken.closed and poller.summary is not None and poller.summary.reads > 0


# The package's source: mypy checks the tree (run in an environment's
# site-packages, it would take the libraries' modules there for the user's own).
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")


@pytest.mark.timeout(600)   # two runs of mypy, slow on a loaded machine
def test_the_package_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy", reason="mypy checks the package under CPython only")
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        from typing import List, Optional, Union
        from pytavik_tools.poll import Poller, Reading, SQLiteOutput, Summary, load

        got: List[Reading] = []
        poller = Poller(load("points.toml"), outputs=[SQLiteOutput("r.sqlite")], on_reading=got.append)
        summary: Summary = poller.run(seconds=1.0)
        value: Optional[Union[int, float]] = got[0].value
        name: int = got[0].device      # the one mistake
    """))
    options = ["--strict", "--follow-imports=silent"]
    proc = subprocess.run(mypy_command("poll-package") + options + ["-p", "pytavik_tools.poll",
                                                                    "-m", "pytavik_tools.cli.cmd_poll"], cwd=SOURCE,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    env = dict(os.environ, MYPYPATH=os.path.abspath(SOURCE))
    proc = subprocess.run(mypy_command("poll-use") + options + ["use.py"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300, env=env)
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "use.py:8:" in errors[0], proc.stdout
