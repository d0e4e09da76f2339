"""Reading a recording of ``pytavik stream --out`` back, frame by frame.

Both formats of :mod:`.recording` are read, told apart by the first line:
the CSV header ``time_s,tag,frame,index,value`` (then one row per sample,
the rows of a frame together), or a JSON object (one per frame).  JSON
lines may end with the summary object that ``--json`` prints after the
frames (``{"frames": 20, ..., "damaged": 0, ...}``) or its error object;
both are kept aside, not taken for frames::

    playback = Playback("run.csv")
    for f in playback:               # f: Frame(time_s, tag, frame, samples)
        print(f.time_s, f.tag, f.frame, f.samples.tolist())
    print(playback.summary)          # the JSON summary if the file has one, else None

A line that is not one of a recording raises :class:`RecordingError`,
``FILE:LINE: what is wrong``.  Lines are read at most :data:`MAX_LINE`
characters at a time, so a file that is not a recording costs no more
memory than one that is.
"""

from __future__ import annotations

import json
import math
import re
from array import array
from typing import Any, Dict, Iterator, List, Optional, Sequence, TextIO, Tuple

from .reader import Frame
from .recording import CSV_HEADER

# The longest line read: a frame of 62 samples is under 500 characters.
MAX_LINE = 65536
SAMPLE_MAX = 0xFFFF
TAG_MAX = 31
FRAME_MAX = 0xFFFFFFFF
CSV = ".csv"
JSON_LINES = ".jsonl"
_WHOLE = re.compile(r"[0-9]+\Z")


class RecordingError(ValueError):
    """A line that is not one of a recording: ``FILE:LINE: what is wrong``."""

    def __init__(self, name: str, line: int, problem: str):
        super().__init__("%s:%d: %s" % (name, line, problem))
        self.name = name
        self.line = line
        self.problem = problem


def format_of_line(first: str) -> Optional[str]:
    """The format that a recording's first line shows: ``".csv"``, ``".jsonl"``, or None."""
    if first.rstrip("\r\n") == ",".join(CSV_HEADER):
        return CSV
    if first.lstrip().startswith("{"):
        return JSON_LINES
    return None


class Playback:
    """The frames of the recording ``path``, in the order they were recorded.

    Each iteration reads the file again from its start.  ``summary``: the
    summary object of ``--json`` when the file ends with one (after an
    iteration), else None."""

    def __init__(self, path: str):
        self.path = path
        self.summary: Optional[Dict[str, Any]] = None

    def __iter__(self) -> Iterator[Frame]:
        with open(self.path, encoding="utf-8", newline="") as f:
            first = _line(f, self.path, 1)
            kind = format_of_line(first)
            if kind is None:
                raise RecordingError(self.path, 1, "not a stream recording: neither the CSV header %s nor "
                                                   "a JSON object" % ",".join(CSV_HEADER))
            if kind == CSV:
                yield from self._csv(f)
            else:
                yield from self._json_lines(f, first)

    # -- CSV: one row a sample, the rows of a frame together ---------------

    def _csv(self, f: TextIO) -> Iterator[Frame]:
        key: Optional[Tuple[float, int, int]] = None
        samples = array("H")
        number = 1
        while True:
            number += 1
            text = _line(f, self.path, number)
            if not text:
                break
            if not text.strip():
                continue
            fields = text.rstrip("\r\n").split(",")
            if len(fields) != len(CSV_HEADER):
                raise RecordingError(self.path, number, "%d fields, not the %d of %s"
                                     % (len(fields), len(CSV_HEADER), ",".join(CSV_HEADER)))
            time_s = self._time(fields[0], number)
            tag, frame, index, value = (self._whole(name, text, number) for name, text in
                                        zip(CSV_HEADER[1:], fields[1:]))
            _check(self.path, number, tag, frame, (value,))
            if index == 0 or (time_s, tag, frame) != key:
                if key is not None:
                    yield Frame(key[0], key[1], key[2], samples)
                key, samples = (time_s, tag, frame), array("H")
            if index != len(samples):
                raise RecordingError(self.path, number, "sample index %d, where %d comes next in its frame"
                                     % (index, len(samples)))
            samples.append(value)
        if key is not None:
            yield Frame(key[0], key[1], key[2], samples)

    # -- JSON lines: one object a frame -------------------------------------

    def _json_lines(self, f: TextIO, first: str) -> Iterator[Frame]:
        number, text = 1, first
        while text:
            if text.strip():
                frame = self._json_frame(text, number)
                if frame is not None:
                    yield frame
            number += 1
            text = _line(f, self.path, number)

    def _json_frame(self, text: str, number: int) -> Optional[Frame]:
        try:
            obj = json.loads(text)
        except ValueError as e:
            raise RecordingError(self.path, number, "not JSON: %s" % e) from None
        if not isinstance(obj, dict):
            raise RecordingError(self.path, number, "not a JSON object")
        if "time_s" not in obj and ("frames" in obj or "error" in obj):
            self.summary = obj     # --json's summary (or error) after the frames
            return None
        missing = [k for k in ("time_s", "tag", "frame", "samples") if k not in obj]
        if missing:
            raise RecordingError(self.path, number, "a frame without %s" % ", ".join(missing))
        time_s, tag, frame, samples = obj["time_s"], obj["tag"], obj["frame"], obj["samples"]
        if isinstance(time_s, bool) or not isinstance(time_s, (int, float)) or not math.isfinite(time_s):
            raise RecordingError(self.path, number, "time_s %r is not a number of seconds" % (time_s,))
        if not isinstance(samples, list):
            raise RecordingError(self.path, number, "samples is not a list")
        whole: List[Any] = [tag, frame] + samples
        if any(isinstance(v, bool) or not isinstance(v, int) for v in whole):
            raise RecordingError(self.path, number, "tag, frame and samples must be whole numbers")
        _check(self.path, number, tag, frame, samples)
        return Frame(float(time_s), tag, frame, array("H", samples))

    # -- fields --------------------------------------------------------------

    def _time(self, text: str, number: int) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not math.isfinite(value):
            raise RecordingError(self.path, number, "time_s %r is not a number of seconds" % text)
        return value

    def _whole(self, name: str, text: str, number: int) -> int:
        if not _WHOLE.match(text):
            raise RecordingError(self.path, number, "%s %r is not a whole number" % (name, text))
        return int(text)


def _line(f: TextIO, name: str, number: int) -> str:
    """The next line of ``f`` (empty at the end), at most MAX_LINE characters."""
    try:
        text = f.readline(MAX_LINE + 1)
    except UnicodeDecodeError:
        raise RecordingError(name, number, "not text (UTF-8)") from None
    if len(text) > MAX_LINE:
        raise RecordingError(name, number, "a line of more than %d characters" % MAX_LINE)
    return text


def _check(name: str, number: int, tag: int, frame: int, samples: Sequence[int]) -> None:
    """The numbers of a frame are within what the link gives."""
    wrong = [("sample", v, SAMPLE_MAX) for v in samples if not 0 <= v <= SAMPLE_MAX][:1]
    for what, v, high in [("tag", tag, TAG_MAX), ("frame", frame, FRAME_MAX)] + wrong:
        if not 0 <= v <= high:
            raise RecordingError(name, number, "%s %d is out of range 0..%d" % (what, v, high))
