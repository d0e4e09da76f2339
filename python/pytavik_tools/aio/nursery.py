"""Under PyPy, collection steps paced by the asyncio face's own work.

PyPy makes new objects in its collector's nursery and collects it once it
is full; every page of the nursery written so far stays resident.  PyPy
sizes it as half the cache size that /proc/cpuinfo reports: hundreds of MiB
on some machines.  A hand-off to a link's thread and back makes some 10 KiB
of objects there, an open and a close of a link over a hundred: a loop of
either writes over the whole nursery before it is collected, and the
module's own steps (every few thousand calls of the device methods) come
too late for it.  The face runs a step of the collector of its own (a minor
collection and a step of the major one) every STEP_UNITS units of work: a
wake-up of the loop by its links' threads is one, an open OPEN_UNITS.  A
step is skipped while the last few cost, on average, more than STEP_SHARE
of the processor time since the last one ended (on a large heap the major
collection's steps cost more), and none runs while the program has
disabled the collector.
Nothing of this runs under CPython or with a small nursery.
"""

from __future__ import annotations

import gc
import sys
import time
from collections import deque
from typing import Optional

SMALL_NURSERY = 4 << 20   # bytes: a nursery this small is collected often enough by itself
STEP_UNITS = 2048         # wake-ups between steps: some 30 MiB of the nursery at most
OPEN_UNITS = 64
STEP_SHARE = 0.05
STEPS_MEASURED = 8        # what a step costs is judged from the last this many


def nursery_size() -> int:
    """The size of PyPy's nursery in bytes; 0 under CPython, or unknown."""
    if sys.implementation.name != "pypy":
        return 0
    size = getattr(getattr(gc.get_stats(), "_s", None), "nursery_size", 0)
    return size if isinstance(size, int) else 0


class Steps:
    """Counts the units of work, and runs a step when they are spent.  One
    for the process: loops in several threads share it, and a race between
    them only moves a step."""

    __slots__ = ("left", "ended", "costs")

    def __init__(self) -> None:
        self.left = STEP_UNITS
        self.ended = 0.0          # the process time at the end of the last step
        self.costs: "deque[float]" = deque(maxlen=STEPS_MEASURED)   # what the last ones cost

    def spend(self, units: int) -> None:
        self.left -= units
        if self.left > 0:
            return
        self.left = STEP_UNITS
        if not gc.isenabled():
            return
        start = time.process_time()
        costs = self.costs
        if costs and (start - self.ended) * STEP_SHARE < sum(costs) / len(costs):
            return
        gc.collect_step()         # type: ignore[attr-defined]  # PyPy's
        end = time.process_time()
        if self.ended:            # the first collects what the program made before: not what a step costs
            costs.append(end - start)
        self.ended = end


# None where the nursery needs no help.
steps: Optional[Steps] = Steps() if nursery_size() > SMALL_NURSERY else None
