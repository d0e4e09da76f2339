"""Charts of what pytavik records, as PNG or SVG files (``pytavik plot``).

* A stream recording of ``pytavik stream --out`` (CSV or JSON lines): the
  samples against time, a panel per tag and a line per sample index, the
  frames that went missing marked (:mod:`.streams`).
* A database of ``pytavik poll`` (SQLite): a panel per point over time, with
  its unit and its failed reads marked; ``points`` and ``since`` choose
  (:mod:`.readings`).

::

    from pytavik_tools import plot

    plot.plot("run.csv", "run.png")
    plot.plot("readings.sqlite", "day.svg", points=["boiler.temperature"], since="1d")
    chart = plot.figure("readings.sqlite", since="2h")   # a matplotlib Figure, to change or save

The kind of file is told by its content, not its name.  matplotlib (the
``plot`` extra: ``pip install 'pytavik[plot]'``) is imported only to draw
(:mod:`.drawing`); without it :func:`figure` and :func:`plot` raise
ImportError saying so.  Each line keeps at most a few thousand points
(:mod:`.trace`), so a month of readings is read in bounded memory and drawn
as quickly as an hour.
"""

from __future__ import annotations

import importlib.util
from typing import TYPE_CHECKING, Sequence, Union

from ..streaming.playback import RecordingError, format_of_line
from .errors import MISSING_MATPLOTLIB, NothingToPlot, PlotError
from .readings import ReadingsData, Since, read_readings
from .streams import StreamData, read_stream

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["plot", "figure", "load", "kind_of", "require_matplotlib", "PlotError", "NothingToPlot",
           "MISSING_MATPLOTLIB", "STREAM", "DATABASE"]

STREAM = "stream"          # a recording of pytavik stream
DATABASE = "database"      # a database of pytavik poll
SQLITE_MAGIC = b"SQLite format 3\x00"
_SNIFF = 4096              # bytes read to tell a file's kind

Chart = Union[StreamData, ReadingsData]


def kind_of(path: str) -> str:
    """:data:`STREAM` or :data:`DATABASE`, from the file's first bytes.
    Raises :class:`PlotError` for another kind, :class:`NothingToPlot` for
    an empty file, OSError when it cannot be read."""
    with open(path, "rb") as f:
        head = f.read(_SNIFF)
    if head.startswith(SQLITE_MAGIC):
        return DATABASE
    if not head.strip():
        raise NothingToPlot("%s is empty" % path)
    first = head.split(b"\n", 1)[0].decode("utf-8", "replace")
    if format_of_line(first) is not None:
        return STREAM
    raise PlotError("%s: neither a recording of pytavik stream (CSV or JSON lines) nor a database of "
                    "pytavik poll (SQLite)" % path)


def load(path: str, *, points: Sequence[str] = (), since: Since = None) -> Chart:
    """What the chart of ``path`` shows, read: a
    :class:`~.streams.StreamData` or a :class:`~.readings.ReadingsData`.
    ``points`` (``"DEVICE.POINT"``) and ``since`` (see
    :func:`~.readings.since_time`) choose the readings of a database.
    Raises :class:`PlotError`, :class:`NothingToPlot` or OSError."""
    if kind_of(path) == DATABASE:
        return read_readings(path, points=points, since=since)
    if points or since is not None:
        raise PlotError("%s is a stream recording: --point and --since choose the readings of a poll "
                        "database" % path)
    try:
        data = read_stream(path)
    except RecordingError as e:
        raise PlotError(str(e)) from None
    if data.empty:
        raise NothingToPlot("%s: no frames" % path)
    return data


def require_matplotlib() -> None:
    """Raise ImportError, :data:`MISSING_MATPLOTLIB`, unless matplotlib is installed."""
    if importlib.util.find_spec("matplotlib") is None:
        raise ImportError(MISSING_MATPLOTLIB, name="matplotlib")


def figure(source: Union[str, Chart], *, points: Sequence[str] = (), since: Since = None) -> Figure:
    """The chart of a file (or of what :func:`load` read) as a matplotlib
    ``Figure``, drawn without pyplot: save it, change it, or hand it to a
    canvas of your own."""
    require_matplotlib()
    data = load(source, points=points, since=since) if isinstance(source, str) else source
    try:
        from . import drawing
        return drawing.stream_figure(data) if isinstance(data, StreamData) else drawing.readings_figure(data)
    except ImportError as e:     # matplotlib is there but cannot be loaded
        raise ImportError("%s (%s)" % (MISSING_MATPLOTLIB, e), name="matplotlib") from e


def plot(source: str, out: str, *, points: Sequence[str] = (), since: Since = None) -> Chart:
    """Draw the chart of ``source`` into ``out`` (``.png`` or ``.svg``),
    written only once drawn whole; returns what it shows (its ``line()``
    describes it).  Raises :class:`PlotError` (also for a name that is
    neither ``.png`` nor ``.svg``), :class:`NothingToPlot`, ImportError
    without matplotlib, OSError when a file cannot be read or written."""
    from .drawing import format_of, save

    try:
        format_of(out)
    except ValueError as e:
        raise PlotError(str(e)) from None
    require_matplotlib()
    data = load(source, points=points, since=since)
    save(figure(data), out)
    return data
