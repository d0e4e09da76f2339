"""Readings into SQLite: one table, WAL mode, a commit at least twice a second.

The table is ``readings(time REAL, bus TEXT, device TEXT, point TEXT,
value REAL, unit TEXT, status TEXT)``, indexed by point and time; ``status``
is ``ok`` or the failure's code, and ``value`` is NULL unless ``ok``.  In WAL
mode a commit is in the file as soon as it returns (the operating system
holds it even if the process is killed), and a reader never blocks the
writer: a ``kill -9`` loses at most the readings since the last commit, and
the file stays intact.

The readings written between two flushes go into the table in one
transaction at the flush: all of them or, if it fails (another connection
holds the write lock for longer than :data:`BUSY_MS`, a full disk), none,
and the next flush tries them again.
"""

from __future__ import annotations

import sqlite3
from typing import List, Optional, Sequence

from .outputs import Output, OutputError, sound
from .readings import Reading

DEFAULT_PATH = "readings.sqlite"
COLUMNS = (("time", "REAL"), ("bus", "TEXT"), ("device", "TEXT"), ("point", "TEXT"), ("value", "REAL"),
           ("unit", "TEXT"), ("status", "TEXT"))
TABLE = "CREATE TABLE IF NOT EXISTS readings(%s)" % ", ".join("%s %s" % c for c in COLUMNS)
INDEX = "CREATE INDEX IF NOT EXISTS readings_point_time ON readings(point, time)"
INSERT = "INSERT INTO readings(%s) VALUES (%s)" % (", ".join(c for c, _ in COLUMNS), ", ".join("?" * len(COLUMNS)))
BUSY_MS = 2000     # how long a flush waits for another writer of the file before it is tried again


class SQLiteOutput(Output):
    """Readings appended to the table ``readings`` of the SQLite file ``path`` (created if need be)."""

    name = "db"

    def __init__(self, path: str = DEFAULT_PATH):
        self.path = path
        self._db: Optional[sqlite3.Connection] = None
        self._pending: List[Reading] = []
        try:
            # Written from the delivery thread, opened here: one thread at a time uses it.
            db = sqlite3.connect(path, timeout=BUSY_MS / 1000, check_same_thread=False, isolation_level=None)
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
        except sqlite3.Error as e:
            db.close()
            raise OutputError("cannot use %s: %s" % (path, e)) from None
        except OutputError:
            db.close()
            raise
        self._db = db

    def write(self, readings: Sequence[Reading]) -> None:
        self._pending.extend(map(sound, readings))

    def flush(self) -> None:
        """Every reading written since the last flush, in one transaction."""
        db, pending = self._db, self._pending
        if db is None or not pending:
            return
        try:
            db.execute("BEGIN IMMEDIATE")
            db.executemany(INSERT, pending)
            db.execute("COMMIT")
        except BaseException:
            if db.in_transaction:
                db.execute("ROLLBACK")
            raise
        pending.clear()

    def transient(self, error: BaseException) -> bool:
        # A lock held by another connection, a full disk, a file gone:
        # tried again.  A damaged file (DatabaseError) is not.
        return isinstance(error, (sqlite3.OperationalError, OSError))

    def advice(self, error: BaseException) -> str:
        text = str(error)
        if "locked" in text or "busy" in text:
            return "another connection holds its write lock"
        if "full" in text:
            return "free some space on its disk"
        return "check the file and its folder"

    def where(self) -> str:
        return self.path

    def discard(self) -> None:
        self._pending.clear()

    def close(self) -> None:
        db = self._db
        if db is None:
            return
        try:
            self.flush()
        finally:
            self._db = None
            db.close()
