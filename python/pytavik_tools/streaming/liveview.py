"""The live view of a stream on a terminal: the text plot of the latest
samples per tag (:mod:`..textplot`) above one status line, redrawn in place
at most every ``interval`` seconds.

Only meant for a terminal: it moves the cursor with ANSI escapes.  When the
view ends (:meth:`LiveView.close`) the plots stay on the screen, the status
line is wiped, and the cursor waits at the start of a fresh line.  A failed
write (the terminal has gone) switches the view off; it never ends a run.
"""

from __future__ import annotations

import os
import time
from typing import Callable, List, Optional, TextIO

from .. import textplot
from .reader import Figures, Frame

CLEAR_LINE = "\033[K"
CLEAR_BELOW = "\033[J"


def status(figures: Figures) -> str:
    """``"frames 120  49.8 frames/s  lost 0  damaged 0  2.4 s"``."""
    return "frames %d  %.1f frames/s  lost %d  damaged %d  %.1f s" % (
        figures.frames, figures.rate, figures.lost, figures.damaged, figures.seconds)


class LiveView:
    def __init__(self, stream: TextIO, *, interval: float = 0.1,
                 clock: Callable[[], float] = time.monotonic):
        self.stream: Optional[TextIO] = stream
        self.interval = interval
        self.clock = clock
        self.history = textplot.History()
        self._drawn = 0            # lines on the screen, the status line included
        self._due = 0.0

    def add(self, frame: Frame) -> None:
        self.history.add(frame.tag, frame.samples)

    def refresh(self, figures: Figures) -> None:
        """Redraw if the last drawing is ``interval`` old."""
        now = self.clock()
        if now >= self._due:
            self._due = now + self.interval
            self._draw(figures, final=False)

    def close(self, figures: Figures) -> None:
        """Draw the plots a last time, without the status line."""
        if self._drawn or self.history.tags:
            self._draw(figures, final=True)
        self.stream = None

    def _columns(self) -> int:
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns  # type: ignore[union-attr]
        except (OSError, ValueError, AttributeError):
            columns = 0
        return columns if columns > 1 else 80   # a fresh pseudo-terminal says 0

    def _draw(self, figures: Figures, final: bool) -> None:
        if self.stream is None:
            return
        columns = self._columns()
        lines: List[str] = textplot.render(self.history, columns - 1)
        out = ["\r"]
        if self._drawn > 1:
            out.append("\033[%dA" % (self._drawn - 1))
        for line in lines:
            out.append(line[:columns - 1] + CLEAR_LINE + "\n")
        if final:
            out.append(CLEAR_BELOW)
            self._drawn = 0
        else:
            out.append(status(figures)[:columns - 1] + CLEAR_LINE + CLEAR_BELOW)
            self._drawn = len(lines) + 1
        try:
            self.stream.write("".join(out))
            self.stream.flush()
        except (OSError, ValueError):
            self.stream = None
