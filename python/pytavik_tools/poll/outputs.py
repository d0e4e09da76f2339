"""What every output of the poller is: a place that takes batches of readings.

Each output has a thread and a bounded queue of its own in the poller
(:mod:`.delivery`), so an output that is held up (a locked database, a full
disk, a broker away) never holds up the reads or the other outputs.  It
gets every reading, in the order they were read, in batches:

- :meth:`Output.write` takes a whole batch, or raises having taken none of it;
- :meth:`Output.flush` makes what it has taken durable or visible (at least
  every half second, and at the end); if it raises, what was taken stays
  with the output and the next flush tries again;
- an error that :meth:`Output.transient` calls transient (by default an
  ``OSError``: a full disk, a server away) holds the output up: the poller
  keeps its readings and tries again until it works.  Any other error is a
  broken output: the poller ends the run;
- :meth:`Output.problem` may tell of a trouble before a write meets it (a
  broker not reached), :meth:`Output.close` ends it.

Subclass it for an output of your own and pass it to the poller.
"""

from __future__ import annotations

import errno
import math
from typing import TYPE_CHECKING, NamedTuple, Optional, Sequence

from .readings import NAN, OK, Reading

if TYPE_CHECKING:
    from .points import PointsFile
    from .summary import BusStats

# What to do about the usual errors of a file, by errno.
_ADVICE = {
    errno.ENOSPC: "free some space on its disk",
    errno.EDQUOT: "free some space within the user's quota",
    errno.EROFS: "its file system is mounted read-only",
    errno.EACCES: "check its permissions",
    errno.EPERM: "check its permissions",
    errno.ENOENT: "its folder has gone",
    errno.EIO: "check the disk",
}


class OutputError(Exception):
    """An output cannot be set up (a file that cannot be created, a port in use...)."""


def sound(r: Reading) -> Reading:
    """``r``, or ``r`` as the failure it is when its value is not finite (the
    workers already make it one; a reading handed in by other code may not
    be): no output ever writes a NaN or an infinity as a value."""
    v = r.value
    if v is None or isinstance(v, int) or math.isfinite(v):
        return r
    return r._replace(value=None, status=NAN if r.status == OK else r.status)


def advice(error: BaseException) -> str:
    """What a user can do about an output's error ("" when there is nothing to say)."""
    number = getattr(error, "errno", None)
    return _ADVICE.get(number, "") if isinstance(number, int) else ""


class OutputFigures(NamedTuple):
    """What one output has done so far (as ``/metrics`` shows it)."""

    name: str
    written: int                 # readings flushed
    dropped: int                 # readings lost: its queue full, or given up at the end
    waiting: int                 # readings taken in and not yet written
    errors: int                  # writes and flushes that failed
    last_write: Optional[float]  # when a flush last went through (seconds since the epoch)
    trouble: Optional[str]       # what holds it up now, or None


class PollerFigures:
    """What the poller shows of itself to an output that asks (:meth:`Output.attach`)."""

    def points_file(self) -> Optional["PointsFile"]:
        return None

    def bus_stats(self) -> Sequence["BusStats"]:
        return ()

    def output_figures(self) -> Sequence[OutputFigures]:
        return ()


class Output:
    """The base of the poller's outputs (see the module's text)."""

    #: The output's name in the summary and in messages.
    name = "output"
    #: Whether the output writes on standard output.
    stdout = False
    #: Whether every batch is flushed at once (a pipe gets readings as they come).
    immediate = False

    def write(self, readings: Sequence[Reading]) -> None:
        raise NotImplementedError

    def flush(self) -> None:
        """Make what was written durable or visible."""

    def close(self) -> None:
        """Flush and let go of files and connections."""

    def discard(self) -> None:
        """Forget what was written and not yet flushed: the poller gives up
        on an output still held up at the end of a run (and counts what it lost)."""

    def transient(self, error: BaseException) -> bool:
        """Whether ``error`` holds the output up (to be tried again), rather than breaks it."""
        return isinstance(error, OSError) and not (self.stdout and isinstance(error, BrokenPipeError))

    def advice(self, error: BaseException) -> str:
        """What to do about ``error``: a few words, or ""."""
        return advice(error)

    def problem(self) -> Optional[str]:
        """A trouble known before a write meets it (a broker not reached), or None."""
        return None

    def where(self) -> str:
        """Where the output writes, as messages name it (a path, a server)."""
        return self.name

    def unsent(self) -> int:
        """Readings taken by :meth:`write` and not yet delivered where they go (a broker's acknowledgement)."""
        return 0

    def dropped(self) -> Optional[int]:
        """Readings this output had to drop on its own, or None."""
        return None

    def attach(self, figures: PollerFigures) -> None:
        """Called once by the poller before the run: an output that shows the
        poller's own figures (``/metrics``) keeps them."""
