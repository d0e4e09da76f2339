"""What stops a chart from being drawn."""

from __future__ import annotations

# The extra that brings matplotlib, named wherever it is missing.
MISSING_MATPLOTLIB = "needs matplotlib: pip install 'pytavik[plot]'"


class PlotError(ValueError):
    """The file cannot be charted: not a stream recording nor a poll
    database, a line that is not one of a recording, a point it does not
    hold.  The text names the file, and the line where there is one."""


class NothingToPlot(PlotError):
    """The file holds nothing to draw: no frames, or no readings (since the
    time asked for)."""
