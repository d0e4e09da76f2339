"""What a chart of a poll database shows, read from the file.

The database is the one ``pytavik poll`` writes (``--db``): the table
``readings(time, bus, device, point, value, unit, status)``.  Each point
(``DEVICE.POINT``) becomes a trace of its good values and a trace of the
times its reads failed (status other than ``ok``), with the count of each
failure's code.  The file is opened read-only: a poller may go on writing
it meanwhile, and a path that holds no database is never made into one.
"""

from __future__ import annotations

import datetime
import difflib
import math
import pathlib
import re
import sqlite3
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from ..poll.readings import OK
from .errors import NothingToPlot, PlotError
from .trace import DEFAULT_LIMIT, Trace

TABLE = "readings"
COLUMNS = ("time", "device", "point", "value", "unit", "status")
MAX_POINTS = 64          # panels in one chart at most
BUSY_MS = 5000           # how long a read waits for a writer of the file

# --since as a duration back from now: a number and its unit.
_DURATION = re.compile(r"\s*([0-9]+(?:\.[0-9]*)?)\s*([smhdw])\s*\Z")
DURATION_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}
SINCE_HELP = ("a duration back from now, a number and its unit (30s, 10m, 2h, 1d, 1w), or a time "
              "(2026-05-01, 2026-05-01T12:30, 2026-05-01 12:30:00+02:00; local time unless it says)")

Since = Union[str, float, datetime.datetime, None]
PointName = Tuple[str, str]     # (device, point)


def since_time(since: Since, now: Optional[float] = None) -> Optional[float]:
    """``since`` as seconds since the epoch: a duration back from ``now``
    (``"2h"``), an ISO 8601 time (``"2026-05-01T12:30"``, local time unless
    it carries an offset), a datetime, or seconds since the epoch.  None
    stays None.  Raises ValueError for anything else."""
    if since is None:
        return None
    if isinstance(since, datetime.datetime):
        return since.timestamp()
    if isinstance(since, (int, float)) and not isinstance(since, bool):
        if not math.isfinite(since):
            raise ValueError("since: %r is not a time" % (since,))
        return float(since)
    if not isinstance(since, str):
        raise ValueError("since: %r is neither a duration, a time nor seconds since the epoch" % (since,))
    m = _DURATION.match(since)
    if m:
        return (time.time() if now is None else now) - float(m.group(1)) * DURATION_UNITS[m.group(2)]
    text = since.strip()
    if text.endswith(("Z", "z")):
        text = text[:-1] + "+00:00"
    try:
        return datetime.datetime.fromisoformat(text).timestamp()
    except ValueError:
        raise ValueError("%r is not a time: give %s" % (since, SINCE_HELP)) from None


def point_name(text: str) -> PointName:
    """``"boiler.temperature"`` as ``("boiler", "temperature")``; a data
    block's field keeps its dot: ``"boiler.status.flow"``."""
    device, dot, point = text.partition(".")
    if not (device and dot and point):
        raise PlotError("--point %r: give DEVICE.POINT, such as boiler.temperature" % text)
    return device, point


def local_time(t: float) -> str:
    """``"2026-05-01 12:30:00"``, in local time."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))


class PointSeries:
    """One point's readings: its good values, its failures, its unit."""

    def __init__(self, device: str, point: str, limit: int = DEFAULT_LIMIT):
        self.device = device
        self.point = point
        self.unit = ""
        self.values = Trace(limit)
        self.failures = Trace(limit)
        self.codes: Dict[str, int] = {}     # failures by their code

    @property
    def name(self) -> str:
        return "%s.%s" % (self.device, self.point)

    @property
    def readings(self) -> int:
        return self.values.count + self.failures.count

    def add(self, t: float, value: Any, unit: Any, status: Any) -> None:
        if unit:
            self.unit = str(unit)
        if status == OK:
            if isinstance(value, (int, float)) and math.isfinite(value):
                self.values.add(t, float(value))
            return
        code = str(status)
        self.codes[code] = self.codes.get(code, 0) + 1
        self.failures.add(t, 0.0)

    def failed_line(self) -> str:
        """``"5 failed: DSC 4, NOD 1"`` (the most frequent first), or ``""``."""
        if not self.failures.count:
            return ""
        codes = sorted(self.codes.items(), key=lambda kv: (-kv[1], kv[0]))
        return "%d failed: %s" % (self.failures.count, ", ".join("%s %d" % kv for kv in codes))


class ReadingsData:
    """A poll database, read: a series per point, in the order of their names."""

    def __init__(self, name: str, since: Optional[float]):
        self.name = name
        self.since = since
        self.series: Dict[PointName, PointSeries] = {}
        self.first: Optional[float] = None
        self.last: Optional[float] = None

    @property
    def empty(self) -> bool:
        return not any(s.readings for s in self.series.values())

    def ordered(self) -> List[PointSeries]:
        return [self.series[k] for k in sorted(self.series)]

    def line(self) -> str:
        """``"readings.sqlite: poll database, 2 points, 1200 readings, 3 failed, from ... to ..."``."""
        series = self.series.values()
        text = "%s: poll database, %d point%s, %d readings, %d failed" % (
            self.name, len(self.series), "" if len(self.series) == 1 else "s",
            sum(s.readings for s in series), sum(s.failures.count for s in series))
        if self.first is not None and self.last is not None:
            text += ", from %s to %s" % (local_time(self.first), local_time(self.last))
        return text


def _connect(path: str) -> sqlite3.Connection:
    uri = pathlib.Path(path).resolve().as_uri() + "?mode=ro"
    try:
        db = sqlite3.connect(uri, uri=True, timeout=BUSY_MS / 1000)
    except sqlite3.Error as e:
        raise PlotError("%s: %s" % (path, e)) from None
    return db


def _check_table(db: sqlite3.Connection, path: str) -> None:
    have = {row[1] for row in db.execute("PRAGMA table_info(%s)" % TABLE)}
    if not have:
        raise PlotError("%s: a SQLite database without pytavik poll's table %s" % (path, TABLE))
    missing = [c for c in COLUMNS if c not in have]
    if missing:
        raise PlotError("%s: its table %s has no column %s" % (path, TABLE, ", ".join(missing)))


def _known_points(db: sqlite3.Connection) -> List[str]:
    rows = db.execute("SELECT DISTINCT device, point FROM %s LIMIT 10000" % TABLE)
    return sorted("%s.%s" % row for row in rows)


def _unknown(db: sqlite3.Connection, wanted: Sequence[PointName]) -> List[PointName]:
    """The points of ``wanted`` that the table does not hold at all."""
    query = "SELECT 1 FROM %s WHERE point = ? AND device = ? LIMIT 1" % TABLE
    return [(d, p) for d, p in wanted if db.execute(query, (p, d)).fetchone() is None]


def read_readings(path: str, *, points: Sequence[str] = (), since: Since = None, name: Optional[str] = None,
                  limit: int = DEFAULT_LIMIT, now: Optional[float] = None) -> ReadingsData:
    """The poll database at ``path``, read for a chart: every point, or
    those of ``points`` (``"DEVICE.POINT"``), from ``since`` on (see
    :func:`since_time`).  Raises :class:`PlotError` for a file that is not
    such a database, a point it does not hold or more than
    :data:`MAX_POINTS` points; :class:`NothingToPlot` when no reading is
    left to draw."""
    wanted = list(dict.fromkeys(point_name(p) for p in points))
    if len(wanted) > MAX_POINTS:
        raise PlotError("%d points asked for: a chart shows %d at most" % (len(wanted), MAX_POINTS))
    try:
        start = since_time(since, now)
    except ValueError as e:
        raise PlotError(str(e)) from None
    data = ReadingsData(name or path, start)
    db = _connect(path)
    try:
        try:
            _check_table(db, path)
            _read(db, path, data, wanted, limit)
            unknown = _unknown(db, [w for w in wanted if w not in data.series])
            if unknown:
                known = _known_points(db)
                text = ", ".join("%s.%s" % u for u in unknown)
                close = difflib.get_close_matches("%s.%s" % unknown[0], known, n=1)
                hint = " (did you mean %s?)" % close[0] if close else " (points: %s)" % ", ".join(known[:20])
                raise PlotError("--point %s: %s holds no such point%s" % (text, path, hint))
            if data.empty:
                raise NothingToPlot(_nothing(db, path, wanted, start))
        except sqlite3.Error as e:
            raise PlotError("%s: %s" % (path, e)) from None
    finally:
        db.close()
    for device, point in wanted:      # asked for, and in the file, but with no reading since
        data.series.setdefault((device, point), PointSeries(device, point, limit))
    return data


def _nothing(db: sqlite3.Connection, path: str, wanted: Sequence[PointName], start: Optional[float]) -> str:
    """What a file with no reading to draw says: since when, and its latest reading."""
    text = "%s: no readings" % path
    if wanted:
        text += " of %s" % ", ".join("%s.%s" % w for w in wanted)
    if start is not None:
        text += " since %s" % local_time(start)
        latest = db.execute("SELECT MAX(time) FROM %s" % TABLE).fetchone()[0]
        if isinstance(latest, (int, float)):
            text += " (the latest is from %s)" % local_time(latest)
    return text


def _read(db: sqlite3.Connection, path: str, data: ReadingsData, wanted: Sequence[PointName], limit: int) -> None:
    where: List[str] = []
    params: List[Any] = []
    if data.since is not None:
        where.append("time >= ?")
        params.append(data.since)
    if wanted:
        where.append("(%s)" % " OR ".join(["(point = ? AND device = ?)"] * len(wanted)))
        params += [x for d, p in wanted for x in (p, d)]
    query = "SELECT %s FROM %s%s" % (", ".join(COLUMNS), TABLE, " WHERE " + " AND ".join(where) if where else "")
    for t, device, point, value, unit, status in db.execute(query, params):
        if not isinstance(t, (int, float)) or not math.isfinite(t):
            continue
        key = (str(device), str(point))
        series = data.series.get(key)
        if series is None:
            if len(data.series) == MAX_POINTS:
                raise PlotError("%s holds more than %d points: choose some with --point DEVICE.POINT (%s, ...)"
                                % (path, MAX_POINTS, ", ".join(s.name for s in data.ordered()[:5])))
            series = data.series[key] = PointSeries(key[0], key[1], limit)
        series.add(t, value, unit, status)
        data.first = t if data.first is None else min(data.first, t)
        data.last = t if data.last is None else max(data.last, t)
