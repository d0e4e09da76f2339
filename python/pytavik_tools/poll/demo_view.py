"""The demo's view of ``pytavik poll``: a three-line points file polled from
the emulated bus into SQLite, the run's summary, and the rows it stored."""

from __future__ import annotations

import os
import sqlite3
import subprocess
import sys
from contextlib import closing
from typing import List, TextIO

from .live import table, value_text

# The README's quick start ends with this same file.
POINTS = """\
[[device]]
address = 1
point = [{ name = "temperature", command = 0x13, kind = "word", every = 0.5, scale = 0.1, unit = "°C" }]
"""
SECONDS = 2
ROWS = 4


def poll_view(port: str, folder: str, out: TextIO) -> int:
    """Poll the emulated bus at ``port`` for a while with ``pytavik poll`` (in
    its own process), files in ``folder``; print what it shows and stores.
    Returns 1 if anything went otherwise than it should, else 0."""
    points = os.path.join(folder, "points.toml")
    db = os.path.join(folder, "readings.sqlite")
    with open(points, "w", encoding="utf-8") as f:
        f.write(POINTS)
    out.write("\nPolling: pytavik poll, a three-line points file into SQLite\n")
    out.write("  $ cat points.toml\n")
    for line in POINTS.splitlines():
        out.write("  " + line + "\n")
    command = ["poll", "points.toml", "--seconds", str(SECONDS), "--db", "readings.sqlite"]
    out.write("  $ PYTAVIK_PORT=%s pytavik %s\n" % (port, " ".join(command)))
    out.flush()
    env = dict(os.environ, PYTAVIK_PORT=port)
    parent = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env["PYTHONPATH"] = parent + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    problems: List[str] = []
    try:
        proc = subprocess.run([sys.executable, "-m", "pytavik_tools"] + command, cwd=folder, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        out.write("  <-- not as expected: pytavik poll did not end\n")
        return 1
    for line in proc.stderr.splitlines():
        out.write("  %s\n" % line)
    if proc.returncode != 0:
        problems.append("pytavik poll ended with status %d" % proc.returncode)
    out.write('  >>> sqlite3.connect("readings.sqlite").execute("SELECT * FROM readings ORDER BY time DESC '
              'LIMIT %d")\n' % ROWS)
    try:
        with closing(sqlite3.connect(db)) as c:
            rows = c.execute("SELECT * FROM readings ORDER BY time DESC LIMIT ?", (ROWS,)).fetchall()
            count = c.execute("SELECT count(*) FROM readings").fetchone()[0]
    except sqlite3.Error as e:
        rows, count = [], 0
        problems.append("cannot read readings.sqlite: %s" % e)
    shown = [("time", "bus", "device", "point", "value", "unit", "status")]
    shown += [("%.3f" % r[0], r[1], r[2], r[3], value_text(r[4]), r[5], r[6]) for r in rows]
    for line in table(shown, right=(4,)):
        out.write("  %s\n" % line)
    # The sine of device 1 stays within 20 .. 30 °C; a busy machine may make a
    # read miss the default 10 ms window (DSC, stored without a value).
    good = all(r[6] == "ok" and 20 <= r[4] <= 30 or r[6] == "DSC" and r[4] is None for r in rows)
    if not problems and (count < SECONDS or not good):
        problems.append("expected %d or more readings of 20 .. 30 °C" % SECONDS)
    if problems:
        out.write("  <-- not as expected: %s\n" % "; ".join(problems))
    out.flush()
    return 1 if problems else 0
