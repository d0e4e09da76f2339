"""The charts, drawn with matplotlib (the ``plot`` extra).

Figures are made as ``matplotlib.figure.Figure`` objects, never through
pyplot: no window, no display and no global state is touched, so a program
that has its own matplotlib backend (a notebook, a GUI) keeps it, and the
files come out of matplotlib's own renderers (Agg for PNG).  SVG keeps its
text as text, so that titles and names can be found and read in the file.
"""

from __future__ import annotations

import datetime
import io
import os
from typing import TYPE_CHECKING, Any, List

from .readings import PointSeries, ReadingsData, local_time
from .streams import StreamData

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

FORMATS = (".png", ".svg")
DPI = 100
# The layout, in inches: fixed margins cost a fraction of the time that
# matplotlib's own layout engines take to measure every text (under PyPy
# above all), and leave the same room whatever the data.
WIDTH = 10.0
PANEL_HEIGHT = 2.2       # a panel, readings
STREAM_HEIGHT = 3.6      # a panel, streams
LEFT = 1.0               # tick labels and the y axis's label
RIGHT = 0.3
LEGEND = 1.8             # besides, where a legend stands beside the panels
BOTTOM = 0.75            # tick labels, the date's line and the x axis's label
TITLE_LINE = 0.3         # each line of the chart's title
PANEL_TITLE = 0.35       # above each panel: its title
GAP = 1.6 * PANEL_TITLE  # between two panels: the title of the lower one, and air
MAX_LEGEND = 16          # sample indexes named in a legend at most
MARKERS_UP_TO = 300      # points: a line with a dot at each reading up to this many
FAILED = "tab:red"


def format_of(out: str) -> str:
    """``".png"`` or ``".svg"``, from the name; ValueError for another."""
    extension = os.path.splitext(out)[1].lower()
    if extension not in FORMATS or os.path.basename(out) == extension:
        raise ValueError("%r: the file name must end in .png or .svg" % out)
    return extension


def _figure(panels: int, height: float, title: str, legend: bool) -> "Figure":
    """A figure of ``panels`` panels of ``height`` inches one above the
    other, its title on top, room on the right for a legend if asked."""
    from matplotlib.figure import Figure

    lines = title.count("\n") + 1
    top = 0.2 + TITLE_LINE * lines + PANEL_TITLE
    total = top + BOTTOM + panels * height + (panels - 1) * GAP
    figure = Figure(figsize=(WIDTH, total), dpi=DPI)
    figure.subplots_adjust(left=LEFT / WIDTH, right=1 - (RIGHT + (LEGEND if legend else 0)) / WIDTH,
                           bottom=BOTTOM / total, top=1 - top / total, hspace=GAP / height)
    figure.suptitle(title, y=1 - 0.15 / total, va="top")
    return figure


def stream_figure(data: StreamData) -> "Figure":
    """Samples against time, a panel per tag and a line per sample index;
    frames that went missing marked at the top of each panel."""
    figure = _figure(len(data.tags), STREAM_HEIGHT, data.line(), legend=True)
    axes: List[Axes] = list(figure.subplots(len(data.tags), 1, sharex=True, squeeze=False)[:, 0])
    lost_times = data.lost.points()[0]
    for ax, tag in zip(axes, sorted(data.tags)):
        series = data.tags[tag]
        for index in sorted(series.indexes):
            times, values = series.indexes[index].points()
            ax.plot(times, values, linewidth=1.0, label="sample %d" % index)
        if lost_times:
            ax.plot(lost_times, [1.0] * len(lost_times), linestyle="none", marker="v", color=FAILED,
                    markersize=7, clip_on=False, transform=ax.get_xaxis_transform(),
                    label="%d frames lost\n(damaged ones too)" % data.figures.lost)
        ax.set_title(series.line(), loc="left", fontsize="medium")
        ax.set_ylabel("sample value")
        ax.grid(True, alpha=0.3)
        if len(series.indexes) <= MAX_LEGEND or lost_times:
            handles, labels = ax.get_legend_handles_labels()
            if len(series.indexes) > MAX_LEGEND:      # only the marks of the lost frames
                handles, labels = handles[-1:], labels[-1:]
            _legend(ax, handles, labels)
    axes[-1].set_xlabel("time (s) from the start of reading")
    return figure


def _legend(ax: "Axes", handles: List[Any], labels: List[str]) -> None:
    """A legend beside the panel, on its right, where it hides no data."""
    ax.legend(handles, labels, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small",
              borderaxespad=0.0, frameon=False)


def _epoch_days() -> float:
    """The Unix epoch in matplotlib's date numbers (days since its own epoch)."""
    from matplotlib.dates import date2num

    return float(date2num(datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)))


def readings_figure(data: ReadingsData) -> "Figure":
    """A panel per point over time, in local time: its good values as a
    line, its unit on the y axis, its failed reads marked at the bottom."""
    from matplotlib.dates import AutoDateLocator, ConciseDateFormatter

    series = data.ordered()
    title = data.line()
    if data.since is not None:
        title += "\nsince %s" % local_time(data.since)
    figure = _figure(len(series), PANEL_HEIGHT, title, legend=any(s.failures.count for s in series))
    axes: List[Axes] = list(figure.subplots(len(series), 1, sharex=True, squeeze=False)[:, 0])
    zone = datetime.datetime.now().astimezone().tzinfo
    epoch = _epoch_days()
    for ax, s in zip(axes, series):
        _point_panel(ax, s, epoch)
    locator = AutoDateLocator(tz=zone)
    axes[-1].xaxis.set_major_locator(locator)
    axes[-1].xaxis.set_major_formatter(ConciseDateFormatter(locator, tz=zone))
    offset = datetime.datetime.now().astimezone().strftime("%z")
    axes[-1].set_xlabel("local time (UTC%s:%s)" % (offset[:3], offset[3:]))
    return figure


def _point_panel(ax: "Axes", s: PointSeries, epoch: float) -> None:
    times, values = s.values.points()
    days = [epoch + t / 86400.0 for t in times]
    marker = "." if s.values.count <= MARKERS_UP_TO else None
    if days:
        ax.plot(days, values, linewidth=1.2, marker=marker, markersize=4)
    failed_times = s.failures.points()[0]
    if failed_times:
        marks = ax.plot([epoch + t / 86400.0 for t in failed_times], [0.04] * len(failed_times),
                        linestyle="none", marker="x", color=FAILED, markersize=6,
                        transform=ax.get_xaxis_transform())
        _legend(ax, marks, [s.failed_line().replace(": ", "\n", 1)])
    if not s.readings:
        ax.text(0.5, 0.5, "no readings", transform=ax.transAxes, ha="center", va="center", color="gray")
    ax.set_title(s.name, loc="left", fontsize="medium", fontweight="bold")
    ax.set_title("%d readings" % s.readings, loc="right", fontsize="small")
    ax.set_ylabel(s.unit or "value")
    ax.grid(True, alpha=0.3)


def render(figure: "Figure", extension: str) -> bytes:
    """The figure as a PNG or SVG file's bytes."""
    from matplotlib import rc_context

    out = io.BytesIO()
    # svg.fonttype none: text stays text; hashsalt: the same chart, the same file.
    with rc_context({"svg.fonttype": "none", "svg.hashsalt": "pytavik"}):
        figure.savefig(out, format=extension[1:])
    return out.getvalue()


def save(figure: "Figure", out: str) -> None:
    """Write the figure to ``out`` (``.png`` or ``.svg``), drawn whole
    before the file is touched; a file that cannot be written whole is
    removed.  Raises OSError when it cannot be written."""
    content = render(figure, format_of(out))
    f = open(out, "wb")
    try:
        with f:
            f.write(content)
    except OSError:
        try:
            os.remove(out)      # what it holds is not the chart
        except OSError:
            pass
        raise
