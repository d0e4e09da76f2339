"""``pytavik poll --db``: the table as documented, WAL mode, and a ``kill -9``
in the middle of a run that leaves the file intact with at most about a
second of readings missing."""

import sqlite3
import time
from contextlib import closing

import pytest

from pytavik_tools import emulator
from pytavik_tools.poll import OutputError, Reading, SQLiteOutput
from polling import BUS, points_file, start, wait_for

FAST = """\
[[device]]
name = "sensor"
address = 1
point = [{ name = "ticks", command = 0x18, kind = "word", every = 0.02 }]

[[device]]
name = "meter"
address = 2
point = [{ name = "power", command = 0x20, kind = "word", every = 0.05 }, { name = "energy", command = 0x21, kind = "long", every = 0.05 }]
"""


def test_the_table_and_its_mode(tmp_path):
    path = str(tmp_path / "r.sqlite")
    out = SQLiteOutput(path)
    out.write([Reading(1.5, "main", "boiler", "temperature", 25.4, "°C", "ok"),
               Reading(2.5, "main", "boiler", "temperature", None, "°C", "DSC")])
    out.flush()
    with closing(sqlite3.connect(path)) as c:   # another connection sees what was committed
        assert c.execute("SELECT * FROM readings").fetchall() == [
            (1.5, "main", "boiler", "temperature", 25.4, "°C", "ok"),
            (2.5, "main", "boiler", "temperature", None, "°C", "DSC")]
        assert c.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        columns = [(row[1], row[2]) for row in c.execute("PRAGMA table_info(readings)")]
        assert columns == [("time", "REAL"), ("bus", "TEXT"), ("device", "TEXT"), ("point", "TEXT"),
                           ("value", "REAL"), ("unit", "TEXT"), ("status", "TEXT")]
        index = c.execute("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'readings'").fetchall()
        assert [tuple(r[2] for r in c.execute("PRAGMA index_info(%s)" % name)) for (name,) in index] == \
            [("point", "time")]
    out.close()
    # A second run appends to the same table.
    again = SQLiteOutput(path)
    again.write([Reading(3.5, "main", "boiler", "temperature", 25.5, "°C", "ok")])
    again.close()
    with closing(sqlite3.connect(path)) as c:
        assert c.execute("SELECT count(*) FROM readings").fetchone() == (3,)


def _execute(path, statement):
    with closing(sqlite3.connect(str(path))) as c:
        c.execute(statement)
        c.commit()


@pytest.mark.parametrize("prepare, says", [
    (lambda p: p.mkdir(), "cannot open"),
    (lambda p: _execute(p, "CREATE TABLE readings(t REAL)"), "its table readings has no column"),
    (lambda p: p.write_bytes(b"not a database, " * 100), "cannot use"),
], ids=["a folder", "another table", "not a database"])
def test_a_file_that_cannot_hold_the_readings(tmp_path, prepare, says):
    path = tmp_path / "r.sqlite"
    prepare(path)
    with pytest.raises(OutputError) as e:
        SQLiteOutput(str(path))
    assert says in str(e.value)


def test_kill_9_mid_run_leaves_the_file_intact(tmp_path):
    record, db = tmp_path / "requests.txt", tmp_path / "r.sqlite"
    with emulator.running(BUS, record=str(record)) as bus:
        path = points_file(tmp_path / "points.toml", FAST, bus, timeout=0.2)
        proc = start(path, "--db", db)
        try:
            def stored():
                try:
                    with closing(sqlite3.connect(str(db))) as c:
                        return c.execute("SELECT count(*) FROM readings").fetchone()[0] >= 200
                except sqlite3.Error:   # not created yet
                    return False
            wait_for(stored, what="200 readings in the database")
            time.sleep(0.7)    # anywhere between two commits
            started = time.monotonic()
            proc.kill()
            killed = time.time()
            proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        # Every request the emulator got was one read of the poller.
        wait_for(lambda: time.monotonic() - started > 0.3, what="the emulator to record the last requests")
        with open(record) as f:
            requests = f.read().count("\n")
    with closing(sqlite3.connect(str(db))) as c:
        assert c.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        rows, first, last = c.execute("SELECT count(*), min(time), max(time) FROM readings").fetchone()
    rate = rows / (last - first)          # readings a second (about 90)
    # Commits come at least twice a second; a loaded machine gets half a second more.
    assert requests - rows <= 1.5 * rate, (requests, rows, rate)
    assert last >= killed - 1.5, (killed - last)
