"""The live table on a terminal: every point's latest reading, redrawn in place."""

from __future__ import annotations

import collections
import shutil
import time
from typing import Deque, Dict, List, Optional, Sequence, TextIO, Tuple

from .outputs import Output
from .readings import Reading

UP_AND_CLEAR = "\x1b[%dF\x1b[J"   # to the start of the line N lines up, and clear below
NOTES = 3                          # the latest notes shown under the table
# Control characters in a name, unit or note are shown as \xNN, never sent to the terminal.
SHOWN = {c: "\\x%02x" % c for c in list(range(0x20)) + list(range(0x7f, 0xa0))}


def value_text(value: object) -> str:
    """A value as the tables show it: whole numbers whole, others with up to 6 significant digits."""
    if value is None:
        return ""
    if isinstance(value, float):
        return "%.6g" % value
    return str(value)


def table(rows: Sequence[Sequence[str]], right: Sequence[int] = ()) -> List[str]:
    """Rows as aligned columns (the columns in ``right`` aligned right)."""
    rows = [[c.translate(SHOWN) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    out = []
    for r in rows:
        cells = [c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))]
        out.append("  ".join(cells).rstrip())
    return out


class LiveTable(Output):
    """The latest reading of every point, redrawn on ``stream`` at each flush."""

    name = "live"
    stdout = True

    def __init__(self, stream: TextIO, title: str, order: Sequence[Tuple[str, str]] = ()):
        self.stream = stream
        self.title = title
        self.latest: Dict[Tuple[str, str], Optional[Reading]] = {key: None for key in order}
        self.reads = 0
        self.failed = 0
        self.notes: Deque[str] = collections.deque(maxlen=NOTES)
        self._drawn = 0

    def note(self, text: str) -> None:
        """A line shown under the table (from any thread): what happened to a port or broker."""
        self.notes.append("%s %s" % (time.strftime("%H:%M:%S"), text.translate(SHOWN)))

    def write(self, readings: Sequence[Reading]) -> None:
        latest = self.latest
        for r in readings:
            latest[(r.device, r.point)] = r
            self.reads += 1
            if r.value is None:
                self.failed += 1

    def lines(self, now: float) -> List[str]:
        rows = [("device", "point", "value", "unit", "status", "age")]
        for (device, point), r in self.latest.items():
            if r is None:
                rows.append((device, point, "", "", "-", ""))
            else:
                rows.append((device, point, value_text(r.value), r.unit, r.status, "%.1f s" % max(0.0, now - r.time)))
        notes = list(self.notes)
        height = shutil.get_terminal_size((80, 24)).lines
        room = (height if height > 4 else 24) - 2 - len(notes)   # a terminal that tells no size: 24 lines
        body = table(rows, right=(2, 5))
        if len(body) > room:
            hidden = len(body) - (room - 1)
            body = body[:room - 1] + ["... %d more" % hidden]
        head = "%s  %s  %d readings, %d failed  (Ctrl-C to stop)" % (
            self.title, time.strftime("%H:%M:%S", time.localtime(now)), self.reads, self.failed)
        return [head] + body + notes

    def flush(self) -> None:
        text = "\n".join(self.lines(time.time())) + "\n"
        if self._drawn:
            text = UP_AND_CLEAR % self._drawn + text
        self.stream.write(text)
        self.stream.flush()
        self._drawn = text.count("\n")

    def close(self) -> None:
        self.flush()
