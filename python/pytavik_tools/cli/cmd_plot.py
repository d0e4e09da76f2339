"""``pytavik plot FILE -o OUT``: a chart of a stream recording or a poll
database, as PNG or SVG, through :mod:`..plot` (matplotlib: the ``plot``
extra)."""

from __future__ import annotations

import argparse
import sys
from typing import Callable

from . import arguments as a
from ..plot.drawing import format_of
from ..plot.readings import since_time

EXIT_OK = 0
EXIT_WRITE = 1      # OUT cannot be written
EXIT_USAGE = 2      # wrong arguments; FILE unreadable, of another kind, or without the --point asked for
EXIT_MISSING = 3    # matplotlib is not installed
EXIT_NOTHING = 4    # no frames, or no readings (since --since)

DESCRIPTION = """\
Draw a chart of FILE into OUT (.png or .svg). FILE is a recording of pytavik
stream --out (CSV or JSON lines): the samples against time, a line per
sample index and a panel per tag, the frames lost marked at the top (a
damaged frame is dropped before it is recorded, so it shows as lost). Or
FILE is a database of pytavik poll (SQLite): a panel per point over time,
with its unit and its failed reads (status other than ok) marked at the
bottom; --point and --since choose. The kind is told by the file's content.
Needs matplotlib (pip install 'pytavik[plot]')."""

EPILOG = """\
examples:
  pytavik stream --start "3 0x40" --stop "3 0x41" --seconds 5 --out run.csv
  pytavik plot run.csv -o run.png
  pytavik plot readings.sqlite -o day.svg --since 1d
  pytavik plot readings.sqlite -o boiler.png --point boiler.temperature --since 2026-05-01

A line holds a few thousand points at most: past that each stretch of time
is drawn as its lowest and highest value, so spikes stay visible and a month
of readings is drawn as quickly as an hour. A chart shows 64 points at most.

exit status:
  0    the chart is written (one line on stdout says what it shows)
  1    OUT cannot be written
  2    wrong arguments; FILE cannot be read, is neither a recording nor a
       poll database, or has a line that is not one of a recording
       (FILE:LINE: what is wrong); --point names a point FILE does not hold
  3    matplotlib is missing: pip install 'pytavik[plot]'
  4    nothing to plot: no frames, or no readings (since --since)"""


def _checked_by(check: Callable[[str], object], name: str) -> Callable[[str], str]:
    """An argument's type: its text, once ``check`` takes it (a ValueError
    of ``check`` is the argument's error)."""
    def convert(text: str) -> str:
        try:
            check(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
        return text
    convert.__name__ = name
    return convert


out_type = _checked_by(format_of, "file")
since_type = _checked_by(since_time, "time")


def arguments(p: argparse.ArgumentParser) -> None:
    a.describe_parser(p, DESCRIPTION, EPILOG)
    p.add_argument("file", metavar="FILE", help="a stream recording (.csv, .jsonl) or a poll database (SQLite)")
    p.add_argument("-o", "--out", metavar="OUT", type=out_type, required=True,
                   help="the chart: NAME.png or NAME.svg (replaced if it exists)")
    p.add_argument("--point", metavar="DEVICE.POINT", action="append", default=[],
                   help="a database's point to draw, such as boiler.temperature (again for more; "
                        "default: every point)")
    p.add_argument("--since", metavar="WHEN", type=since_type,
                   help="a database's readings from then on: 30s, 10m, 2h, 1d or 1w back from now, or a "
                        "time, 2026-05-01 or 2026-05-01T12:30 (local time unless it carries an offset)")


def _fail(status: int, text: str) -> int:
    print("pytavik plot: " + text, file=sys.stderr, flush=True)
    return status


def run(args: argparse.Namespace) -> int:
    from .. import plot
    from ..plot.drawing import save

    try:
        plot.require_matplotlib()     # before any work: the one line at once
        try:
            data = plot.load(args.file, points=args.point, since=args.since)
        except OSError as e:
            return _fail(EXIT_USAGE, "cannot read %s: %s" % (args.file, e.strerror or e))
        chart = plot.figure(data)
        try:
            save(chart, args.out)
        except OSError as e:
            return _fail(EXIT_WRITE, "cannot write %s: %s" % (args.out, e.strerror or e))
    except ImportError as e:
        return _fail(EXIT_MISSING, str(e))
    except plot.NothingToPlot as e:
        return _fail(EXIT_NOTHING, str(e))
    except plot.PlotError as e:
        return _fail(EXIT_USAGE, str(e))
    print("wrote %s (%s)" % (args.out, data.line()), flush=True)
    return EXIT_OK
