"""Recording stream frames to a file, in the format its name asks for.

* ``NAME.csv``: a header row ``time_s,tag,frame,index,value``, then one row
  per sample (``index`` counts the samples within their frame from 0);
* ``NAME.jsonl``: one JSON object per frame, one per line:
  ``{"time_s": 0.0213, "tag": 5, "frame": 1, "samples": [2000, ...]}``;
* ``-``: JSON lines as for ``.jsonl``, on standard output, flushed frame by
  frame for a reader at the other end of a pipe.

``time_s`` is the receive time in seconds since the reading began (at
microsecond resolution), ``frame`` the link's frame number.
"""

from __future__ import annotations

import json
import os
import sys
from typing import Optional, TextIO

from .reader import Frame

STDOUT = "-"
FORMATS = (".csv", ".jsonl")
CSV_HEADER = ("time_s", "tag", "frame", "index", "value")


def format_of(name: str) -> Optional[str]:
    """``".csv"``, ``".jsonl"`` or ``"-"`` for a usable name, else None."""
    if name == STDOUT:
        return STDOUT
    extension = os.path.splitext(name)[1].lower()
    return extension if extension in FORMATS and os.path.basename(name) != extension else None


class Recorder:
    """Writes frames to ``out``; closes it at the end unless it is stdout."""

    def __init__(self, out: TextIO, owned: bool):
        self.out: Optional[TextIO] = out
        self.owned = owned

    def write(self, frame: Frame) -> None:
        raise NotImplementedError

    def _open(self) -> TextIO:
        out = self.out
        if out is None:
            raise ValueError("the recording is closed")
        return out

    def close(self) -> None:
        """Flush, and close the file.  Raises OSError if that fails."""
        out, self.out = self.out, None
        if out is None:
            return
        try:
            out.flush()
        finally:
            if self.owned:
                out.close()


class CsvRecorder(Recorder):
    # Every field is a number: no quoting is ever needed, so rows are
    # formatted directly (several times faster than the csv module).
    def __init__(self, out: TextIO, owned: bool):
        super().__init__(out, owned)
        out.write(",".join(CSV_HEADER) + "\n")

    def write(self, frame: Frame) -> None:
        head = "%.6f,%d,%d," % (frame.time_s, frame.tag, frame.frame)
        self._open().write("".join("%s%d,%d\n" % (head, i, value) for i, value in enumerate(frame.samples)))


class JsonLinesRecorder(Recorder):
    def __init__(self, out: TextIO, owned: bool, flush: bool = False):
        super().__init__(out, owned)
        self.flush = flush

    def write(self, frame: Frame) -> None:
        out = self._open()
        out.write(json.dumps({"time_s": round(frame.time_s, 6), "tag": frame.tag,
                              "frame": frame.frame, "samples": list(frame.samples)}) + "\n")
        if self.flush:
            out.flush()


def open_recorder(name: str, stdout: Optional[TextIO] = None) -> Recorder:
    """A recorder for ``name`` (see :func:`format_of`): the file is created,
    or emptied if it exists.  Raises ValueError for a name of another kind,
    OSError when the file cannot be opened."""
    kind = format_of(name)
    if kind is None:
        raise ValueError("%r: the file name must end in .csv or .jsonl, or be - for stdout" % name)
    if kind == STDOUT:
        return JsonLinesRecorder(stdout or sys.stdout, owned=False, flush=True)
    out = open(name, "w", newline="", encoding="ascii")
    try:
        return CsvRecorder(out, owned=True) if kind == ".csv" else JsonLinesRecorder(out, owned=True)
    except BaseException:
        out.close()
        raise
