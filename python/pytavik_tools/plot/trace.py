"""A series of (time, value) points kept within a bound, for drawing.

Up to ``limit`` points are kept as they come.  Past that the series is
folded: time is cut into buckets of one width, and each bucket keeps its
lowest and its highest value, at the times they came, so that no spike
and no dip is folded away; when the buckets grow too many, their width
doubles and neighbours merge.  A month of readings then costs the memory
and the drawing time of an hour, and looks the same at the size a chart
is drawn::

    trace = Trace(limit=1000)
    for t, v in rows:
        trace.add(t, v)
    times, values = trace.points()    # at most 1000 of each, in time order
"""

from __future__ import annotations

from typing import Dict, List, Tuple

DEFAULT_LIMIT = 4000     # points drawn per line at most: far more than a chart's width in pixels


class Trace:
    """Points in any order; :meth:`points` gives at most ``limit`` of them in time order."""

    __slots__ = ("limit", "count", "_points", "_origin", "_width", "_buckets")

    def __init__(self, limit: int = DEFAULT_LIMIT):
        if limit < 8:
            raise ValueError("a trace keeps at least 8 points, not %d" % limit)
        self.limit = limit
        self.count = 0                    # the points added
        self._points: List[Tuple[float, float]] = []
        self._origin = 0.0
        self._width = 0.0                 # 0: not folded
        # bucket -> [time of the lowest, lowest, time of the highest, highest]
        self._buckets: Dict[int, List[float]] = {}

    @property
    def folded(self) -> bool:
        """Whether the points were too many and are kept as buckets."""
        return self._width > 0

    def add(self, time: float, value: float) -> None:
        self.count += 1
        if not self._width:
            self._points.append((time, value))
            if len(self._points) > self.limit:
                self._fold()
            return
        self._put(time, value)

    def points(self) -> Tuple[List[float], List[float]]:
        """(times, values) in time order: every point, or each bucket's lowest and highest."""
        if not self._width:
            kept = sorted(self._points, key=lambda p: p[0])
        else:
            kept = []
            for key in sorted(self._buckets):
                low_time, low, high_time, high = self._buckets[key]
                pair = [(low_time, low), (high_time, high)] if low_time <= high_time else \
                    [(high_time, high), (low_time, low)]
                kept += pair[:1] if pair[0] == pair[1] else pair
        return [p[0] for p in kept], [p[1] for p in kept]

    def _fold(self) -> None:
        points, self._points = self._points, []
        times = [p[0] for p in points]
        self._origin = min(times)
        span = max(times) - self._origin
        # A quarter of the limit in buckets, two points each: room to grow before the first widening.
        self._width = span / (self.limit // 4) if span > 0 else 1e-9
        for time, value in points:
            self._put(time, value)

    def _put(self, time: float, value: float) -> None:
        key = int((time - self._origin) // self._width)
        bucket = self._buckets.get(key)
        if bucket is None:
            self._buckets[key] = [time, value, time, value]
            while len(self._buckets) > self.limit // 2:
                self._widen()
            return
        if value < bucket[1]:
            bucket[0], bucket[1] = time, value
        if value > bucket[3]:
            bucket[2], bucket[3] = time, value

    def _widen(self) -> None:
        """Twice the width: each pair of neighbouring buckets becomes one."""
        self._width *= 2
        merged: Dict[int, List[float]] = {}
        for key, bucket in self._buckets.items():
            into = merged.get(key // 2)
            if into is None:
                merged[key // 2] = bucket
                continue
            if bucket[1] < into[1]:
                into[0], into[1] = bucket[0], bucket[1]
            if bucket[3] > into[3]:
                into[2], into[3] = bucket[2], bucket[3]
        self._buckets = merged
