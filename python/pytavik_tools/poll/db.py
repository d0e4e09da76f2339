"""Readings into SQLite: one table, WAL mode, a commit at least twice a second.

The table is ``readings(time REAL, bus TEXT, device TEXT, point TEXT,
value REAL, unit TEXT, status TEXT)``, indexed by point and time; ``status``
is ``ok`` or the failure's code, and ``value`` is NULL unless ``ok``.  In WAL
mode a commit is in the file as soon as it returns (the operating system
holds it even if the process is killed), and a reader never blocks the
writer: a ``kill -9`` loses at most the readings since the last commit, and
the file stays intact.
"""

from __future__ import annotations

import sqlite3
from typing import Optional, Sequence

from .outputs import Output, OutputError
from .readings import Reading

DEFAULT_PATH = "readings.sqlite"
COLUMNS = (("time", "REAL"), ("bus", "TEXT"), ("device", "TEXT"), ("point", "TEXT"), ("value", "REAL"),
           ("unit", "TEXT"), ("status", "TEXT"))
TABLE = "CREATE TABLE IF NOT EXISTS readings(%s)" % ", ".join("%s %s" % c for c in COLUMNS)
INDEX = "CREATE INDEX IF NOT EXISTS readings_point_time ON readings(point, time)"
INSERT = "INSERT INTO readings(%s) VALUES (%s)" % (", ".join(c for c, _ in COLUMNS), ", ".join("?" * len(COLUMNS)))
BUSY_MS = 5000     # how long a write waits for another writer of the file


class SQLiteOutput(Output):
    """Readings appended to the table ``readings`` of the SQLite file ``path`` (created if need be)."""

    name = "db"

    def __init__(self, path: str = DEFAULT_PATH):
        self.path = path
        self._db: Optional[sqlite3.Connection] = None
        try:
            # Written from the delivery thread, opened here: one thread at a time uses it.
            db = sqlite3.connect(path, check_same_thread=False)
        except sqlite3.Error as e:
            raise OutputError("cannot open %s: %s" % (path, e)) from None
        try:
            db.execute("PRAGMA busy_timeout = %d" % BUSY_MS)
            mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
            if str(mode).lower() != "wal":
                raise OutputError("%s: cannot use WAL mode (the journal mode is %s)" % (path, mode))
            db.execute("PRAGMA synchronous = NORMAL")
            db.execute(TABLE)
            have = {row[1] for row in db.execute("PRAGMA table_info(readings)")}
            missing = [c for c, _ in COLUMNS if c not in have]
            if missing:
                raise OutputError("%s: its table readings has no column %s" % (path, ", ".join(missing)))
            db.execute(INDEX)
            db.commit()
        except sqlite3.Error as e:
            db.close()
            raise OutputError("cannot use %s: %s" % (path, e)) from None
        except OutputError:
            db.close()
            raise
        self._db = db

    def write(self, readings: Sequence[Reading]) -> None:
        assert self._db is not None
        self._db.executemany(INSERT, readings)

    def flush(self) -> None:
        if self._db is not None:
            self._db.commit()

    def close(self) -> None:
        db, self._db = self._db, None
        if db is not None:
            try:
                db.commit()
            finally:
                db.close()
