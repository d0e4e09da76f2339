"""Readings as text: CSV, JSON lines and InfluxDB line protocol.

Each goes to a file or to standard output (``-``).  A file is flushed with
every flush of the outputs; standard output after every batch, so that a
pipe (``| telegraf``, ``| jq``) gets readings as they come.
"""

from __future__ import annotations

import csv
import io
import json
import math
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence, TextIO

from .outputs import Output, OutputError
from .readings import Reading

STDOUT = "-"
HEADER = ("time", "bus", "device", "point", "value", "unit", "status")
MEASUREMENT = "pytavik"


def _time(t: float) -> str:
    return "%.6f" % t


class TextOutput(Output):
    """Readings as lines of text on ``path`` (``-``: standard output)."""

    def __init__(self, path: str, name: str, stdout: Optional[TextIO] = None):
        self.name = name
        self.path = path
        self.stdout = path == STDOUT
        self._own = not self.stdout
        if self.stdout:
            self.file: Optional[TextIO] = stdout if stdout is not None else sys.stdout
        else:
            try:
                self.file = open(path, "w", encoding="utf-8", newline="")
            except OSError as e:
                raise OutputError("cannot create %s: %s" % (path, e.strerror or e)) from None
        self.begin()

    def begin(self) -> None:
        """What the output starts with (a header row)."""

    def lines(self, readings: Sequence[Reading]) -> str:
        raise NotImplementedError

    def write(self, readings: Sequence[Reading]) -> None:
        assert self.file is not None
        self.file.write(self.lines(readings))
        if self.stdout:
            self.file.flush()

    def flush(self) -> None:
        if self.file is not None:
            self.file.flush()

    def close(self) -> None:
        file, self.file = self.file, None
        if file is None:
            return
        try:
            file.flush()
        finally:
            if self._own:
                file.close()


class CSVOutput(TextOutput):
    """A header row, then one row per reading: time,bus,device,point,value,unit,status."""

    def __init__(self, path: str, stdout: Optional[TextIO] = None):
        self._buffer = io.StringIO()
        self._csv = csv.writer(self._buffer, lineterminator="\n")
        super().__init__(path, "csv", stdout)

    def begin(self) -> None:
        assert self.file is not None
        self.file.write(",".join(HEADER) + "\n")

    def lines(self, readings: Sequence[Reading]) -> str:
        b = self._buffer
        b.seek(0)
        b.truncate()
        self._csv.writerows([(_time(r.time), r.bus, r.device, r.point, "" if r.value is None else r.value,
                              r.unit, r.status) for r in readings])
        return b.getvalue()


class JSONLinesOutput(TextOutput):
    """One JSON object per reading: {"time", "bus", "device", "point", "value", "unit", "status"}."""

    def __init__(self, path: str, stdout: Optional[TextIO] = None):
        super().__init__(path, "jsonl", stdout)

    def lines(self, readings: Sequence[Reading]) -> str:
        return "".join(json.dumps(as_dict(r), ensure_ascii=False) + "\n" for r in readings)


def json_value(value: Any) -> Any:
    """A value as JSON has it: a float that is not finite (a device's NaN) is null."""
    return value if not isinstance(value, float) or math.isfinite(value) else None


def as_dict(r: Reading) -> Dict[str, Any]:
    """A reading as a JSON object (the time rounded to the microsecond)."""
    return {"time": round(r.time, 6), "bus": r.bus, "device": r.device, "point": r.point,
            "value": json_value(r.value), "unit": r.unit, "status": r.status}


# ------------------------------------------------------------ InfluxDB line protocol

def _escaper(specials: str) -> Callable[[str], str]:
    table = {ord(c): "\\" + c for c in specials}
    return lambda text: text.translate(table)


_tag = _escaper("\\, =")          # tag keys and values
_measurement = _escaper("\\, ")
_string = _escaper('\\"')          # string field values, inside their quotes


def influx_line(r: Reading) -> str:
    """``pytavik,bus=B,device=D,point=P[,unit=U] value=V,status="ok" NANOSECONDS``.

    ``value`` is always a float, so that the field keeps one type whatever
    the point; a failure has only its ``status`` field."""
    tags = "%s,bus=%s,device=%s,point=%s" % (_measurement(MEASUREMENT), _tag(r.bus), _tag(r.device), _tag(r.point))
    if r.unit:
        tags += ",unit=" + _tag(r.unit)
    status = 'status="%s"' % _string(r.status)
    if r.value is not None and math.isfinite(r.value):
        fields = "value=%r,%s" % (float(r.value), status)
    else:
        fields = status
    return "%s %s %d000\n" % (tags, fields, round(r.time * 1e6))


class InfluxOutput(TextOutput):
    """InfluxDB line protocol, for Telegraf's execd input or ``influx write``."""

    def __init__(self, path: str = STDOUT, stdout: Optional[TextIO] = None):
        super().__init__(path, "influx", stdout)

    def lines(self, readings: Sequence[Reading]) -> str:
        return "".join(influx_line(r) for r in readings)


def text_outputs(csv_path: Optional[str], jsonl_path: Optional[str], influx: bool,
                 stdout: Optional[TextIO] = None) -> List[Output]:
    """The text outputs asked for (closed again if one of them cannot be created)."""
    made: List[Output] = []
    try:
        if csv_path is not None:
            made.append(CSVOutput(csv_path, stdout))
        if jsonl_path is not None:
            made.append(JSONLinesOutput(jsonl_path, stdout))
        if influx:
            made.append(InfluxOutput(STDOUT, stdout))
    except OutputError:
        for o in made:
            o.close()
        raise
    return made
