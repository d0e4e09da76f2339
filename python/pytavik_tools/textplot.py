"""A small plot of the latest stream samples per tag, in plain text.

:class:`History` keeps the latest samples of every tag; :func:`plot` draws
one tag's samples as rows of ASCII text, :func:`render` all tags.  Each
column stands for a run of samples and marks the rows between their lowest
and highest value, so a spike inside a column still shows.  The vertical
scale spans what is shown, labelled with its top and bottom values::

    tag 5 3000 |***                                      ******
               |  ****                                ****
               |     ***                            ***
               |       ***                        ***
               |         ***                    ***
               |           ***                ***
               |             ****          ****
          1000 |                ************
"""

from __future__ import annotations

from collections import deque
from typing import Deque, Dict, Iterable, List, Sequence

WIDTH = 64          # columns of a plot
HEIGHT = 8          # rows of a plot
PER_COLUMN = 8      # samples a column stands for
MAX_TAGS = 4        # plots drawn at most; further tags are only named
MARK = "*"


class History:
    """The latest ``span`` samples of each tag, in the order the tags came."""

    def __init__(self, span: int = WIDTH * PER_COLUMN):
        if span < 1:
            raise ValueError("span must be at least 1")
        self.span = span
        self.tags: Dict[int, Deque[int]] = {}

    def add(self, tag: int, samples: Iterable[int]) -> None:
        kept = self.tags.get(tag)
        if kept is None:
            kept = self.tags[tag] = deque(maxlen=self.span)
        kept.extend(samples)

    def __len__(self) -> int:
        return len(self.tags)


def plot(samples: Sequence[int], width: int = WIDTH, height: int = HEIGHT,
         per_column: int = PER_COLUMN) -> List[str]:
    """The rows (top first) of a plot of ``samples``, oldest on the left.

    Each row starts with a value label and ``" |"``; at most ``width`` columns
    of ``per_column`` samples each follow, for the latest samples.  No
    samples give ``height`` empty rows.
    """
    if width < 1 or height < 1 or per_column < 1:
        raise ValueError("width, height and per_column must be at least 1")
    shown = list(samples)[-width * per_column:]
    columns = [shown[i:i + per_column] for i in range(0, len(shown), per_column)]
    low = min(shown) if shown else 0
    high = max(shown) if shown else 0
    span = high - low

    def row_of(value: int) -> int:   # 0 is the bottom row
        if span == 0:
            return height // 2
        return min(height - 1, (value - low) * height // span)

    grid = [[" "] * len(columns) for _ in range(height)]
    for x, column in enumerate(columns):
        for y in range(row_of(min(column)), row_of(max(column)) + 1):
            grid[y][x] = MARK
    label_width = max(len(str(low)), len(str(high)))
    rows = []
    for y in range(height - 1, -1, -1):
        if shown and y == height - 1:
            label = str(high)
        elif shown and y == 0:
            label = str(low)
        else:
            label = ""
        rows.append(("%*s |%s" % (label_width, label, "".join(grid[y]))).rstrip())
    return rows


def render(history: History, columns: int = 80, height: int = HEIGHT,
           per_column: int = PER_COLUMN) -> List[str]:
    """Lines for every tag of ``history`` (at most :data:`MAX_TAGS` plots),
    each no longer than ``columns`` characters."""
    lines: List[str] = []
    for n, (tag, samples) in enumerate(history.tags.items()):
        if n == MAX_TAGS:
            rest = list(history.tags)[MAX_TAGS:]
            lines.append(("(and tag%s %s)" % ("s" if len(rest) > 1 else "",
                                              ", ".join(str(t) for t in rest)))[:columns])
            break
        title = "tag %d" % tag
        label = max(len(str(min(samples))), len(str(max(samples)))) if samples else 1
        width = max(1, min(history.span // per_column or 1, columns - len(title) - label - 4))
        for i, row in enumerate(plot(samples, width, height, per_column)):
            lines.append(("%s %s" % (title if i == 0 else " " * len(title), row))[:columns])
    return lines
