"""When each point is due: a fixed grid per point, and how late reads come.

Every point of a bus is due at ``start + phase + n * every`` for n = 0, 1,
2 ...: the grid never drifts, however long a read takes.  The points of one
device with the same period share a phase, so they are due together and
read back to back (one snapshot of the device); the devices with the same
period are spread evenly over the period (at most over its first second),
so that a bus with many devices is not asked everything at once.  A read
that comes more than a whole period late is not made up for: the slots it
missed are skipped (and counted), and the point is next due on its grid.
"""

from __future__ import annotations

import heapq
import math
from typing import Dict, Generic, List, Optional, Sequence, Tuple, TypeVar

SPREAD = 1.0   # seconds: the devices' phases lie within this much of a period

T = TypeVar("T")


def phases(groups: Sequence[Tuple[str, float]]) -> List[float]:
    """The phase of each (device, every) group of one bus, in seconds.

    The groups with the same period are spread evenly over
    ``min(every, SPREAD)``; a device's points with that period share its
    phase."""
    by_every: Dict[float, List[int]] = {}
    for i, (_, every) in enumerate(groups):
        by_every.setdefault(every, []).append(i)
    out = [0.0] * len(groups)
    for every, members in by_every.items():
        step = min(every, SPREAD) / len(members)
        for k, i in enumerate(members):
            out[i] = k * step
    return out


class Schedule(Generic[T]):
    """The due times of a bus's entries, earliest first."""

    def __init__(self, start: float):
        self.start = start
        self._heap: List[Tuple[float, int, int, float, float, T]] = []   # due, order, n, phase, every, entry
        self._order = 0
        self.skipped = 0

    def add(self, entry: T, phase: float, every: float, after: Optional[float] = None) -> None:
        """Put ``entry`` on its grid: due first at its phase, or (``after``) at its
        first slot from then on, as for points that come into a running schedule."""
        n = 0
        if after is not None and after > self.start + phase:
            n = math.ceil((after - self.start - phase) / every)
        heapq.heappush(self._heap, (self.start + phase + n * every, self._order, n, phase, every, entry))
        self._order += 1

    def next_due(self) -> Optional[float]:
        return self._heap[0][0] if self._heap else None

    def pop(self) -> Tuple[float, T]:
        """The earliest entry and its due time; :meth:`done` puts it back."""
        due, order, n, phase, every, entry = heapq.heappop(self._heap)
        self._current = (order, n, phase, every, entry)
        return due, entry

    def done(self, now: float) -> int:
        """Put the entry last popped back at its next slot after ``now``; how many slots it skipped."""
        order, n, phase, every, entry = self._current
        n += 1
        due = self.start + phase + n * every
        skipped = 0
        if due <= now:
            # Late by a whole period or more: the next slot on the grid after now.
            later = math.floor((now - self.start - phase) / every) + 1
            skipped = later - n
            n = later
            due = self.start + phase + n * every
        self.skipped += skipped
        heapq.heappush(self._heap, (due, order, n, phase, every, entry))
        return skipped


class Lateness:
    """How late reads started after their due time: a histogram of
    logarithmic buckets (16 a decade, from 1 µs), so that a run of any
    length keeps a fixed size; percentiles are good to about 8 %."""

    PER_DECADE = 16
    FLOOR = 1e-6
    BUCKETS = 16 * 8 + 1   # 1 µs .. 100 s, and one above

    def __init__(self) -> None:
        self.counts = [0] * self.BUCKETS
        self.count = 0
        self.maximum = 0.0

    def add(self, seconds: float) -> None:
        if seconds > self.maximum:
            self.maximum = seconds
        if seconds <= self.FLOOR:
            i = 0
        else:
            i = min(self.BUCKETS - 1, 1 + int(math.log10(seconds / self.FLOOR) * self.PER_DECADE))
        self.counts[i] += 1
        self.count += 1

    def merge(self, other: "Lateness") -> None:
        for i, c in enumerate(other.counts):
            self.counts[i] += c
        self.count += other.count
        self.maximum = max(self.maximum, other.maximum)

    def quantile(self, q: float) -> Optional[float]:
        """The ``q`` quantile (0..1) in seconds: the middle of its bucket, at most the maximum
        (the maximum itself for the top quantile and above the last bucket)."""
        if not self.count:
            return None
        rank = max(1, math.ceil(q * self.count))
        if rank >= self.count:
            return self.maximum
        seen = 0
        for i, c in enumerate(self.counts):
            seen += c
            if seen >= rank:
                if i == 0:
                    return min(self.FLOOR, self.maximum)
                if i == self.BUCKETS - 1:
                    return self.maximum
                low = self.FLOOR * 10 ** ((i - 1) / self.PER_DECADE)
                high = self.FLOOR * 10 ** (i / self.PER_DECADE)
                return min(math.sqrt(low * high), self.maximum)
        return self.maximum
