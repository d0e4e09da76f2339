"""Readings as text: CSV, JSON lines and InfluxDB line protocol.

Each goes to a file or to standard output (``-``).  The text of what is
written waits in the output until a flush writes it out, in whole or in
part: a disk that is full holds the rest, and the next flush goes on from
the very byte where the last one stopped, so no line is ever cut short or
written twice.  A file is flushed with every flush of the outputs;
standard output after every batch, so that a pipe (``| telegraf``,
``| jq``) gets readings as they come.
"""

from __future__ import annotations

import csv
import io
import json
import os
import sys
from typing import Any, Dict, List, Optional, Sequence, TextIO

from .outputs import Output, OutputError, sound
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
        self.stdout = self.immediate = path == STDOUT
        self._pending = bytearray()          # written, not yet out
        self._fd: Optional[int] = None
        self._own = False
        self.file: Optional[TextIO] = None   # standard output without a descriptor (a StringIO)
        if self.stdout:
            out = stdout if stdout is not None else sys.stdout
            try:
                fd = out.fileno()
            except (AttributeError, OSError, ValueError):   # io.UnsupportedOperation is both
                self.file = out
            else:
                out.flush()                  # what Python has of it goes first
                self._fd = fd
        else:
            try:
                self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
            except OSError as e:
                raise OutputError("cannot create %s: %s" % (path, e.strerror or e)) from None
            self._own = True
        self.begin()

    def begin(self) -> None:
        """What the output starts with (a header row)."""

    def lines(self, readings: Sequence[Reading]) -> str:
        raise NotImplementedError

    def _put(self, text: str) -> None:
        if self.file is not None:
            self.file.write(text)
        else:
            self._pending += text.encode("utf-8")

    def write(self, readings: Sequence[Reading]) -> None:
        self._put(self.lines([sound(r) for r in readings]))

    def flush(self) -> None:
        if self.file is not None:
            self.file.flush()
            return
        pending, fd = self._pending, self._fd
        while pending and fd is not None:
            n = os.write(fd, pending)
            del pending[:n]

    def where(self) -> str:
        return "standard output" if self.stdout else self.path

    def discard(self) -> None:
        self._pending.clear()

    def close(self) -> None:
        fd = self._fd
        if fd is None and self.file is None:
            return
        try:
            self.flush()
        finally:
            self._fd = None
            self.file = None
            if self._own and fd is not None:
                os.close(fd)


class CSVOutput(TextOutput):
    """A header row, then one row per reading: time,bus,device,point,value,unit,status."""

    def __init__(self, path: str, stdout: Optional[TextIO] = None):
        self._buffer = io.StringIO()
        self._csv = csv.writer(self._buffer, lineterminator="\n")
        super().__init__(path, "csv", stdout)

    def begin(self) -> None:
        self._put(",".join(HEADER) + "\n")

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


def as_dict(r: Reading) -> Dict[str, Any]:
    """A reading as a JSON object (the time rounded to the microsecond); a
    value that is not finite is no value (JSON has no NaN)."""
    r = sound(r)
    return {"time": round(r.time, 6), "bus": r.bus, "device": r.device, "point": r.point,
            "value": r.value, "unit": r.unit, "status": r.status}


# ------------------------------------------------------------ InfluxDB line protocol

def _escaper(specials: str) -> Dict[int, str]:
    """Backslash before each of ``specials``; a line break or tab as ``\\n``, ``\\r``, ``\\t``, ``\\f``,
    so that no text can end a line early (what Telegraf's serializer does too)."""
    table = {ord(c): "\\" + c for c in specials}
    table.update({ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t", ord("\f"): "\\f"})
    return table


_TAG = _escaper("\\, =")          # tag keys and values, field keys
_MEASUREMENT = _escaper("\\, ")
_STRING = _escaper('\\"')          # string field values, inside their quotes


def influx_line(r: Reading) -> str:
    """``pytavik,bus=B,device=D,point=P[,unit=U] value=V,status="ok" NANOSECONDS``.

    ``value`` is always a float, so that the field keeps one type whatever
    the point; a failure has only its ``status`` field."""
    r = sound(r)
    tags = "%s,bus=%s,device=%s,point=%s" % (MEASUREMENT.translate(_MEASUREMENT), r.bus.translate(_TAG),
                                             r.device.translate(_TAG), r.point.translate(_TAG))
    if r.unit:
        tags += ",unit=" + r.unit.translate(_TAG)
    status = 'status="%s"' % r.status.translate(_STRING)
    if r.value is not None:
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
