"""``pytavik poll FILE``: read the points of a points file on their schedule.

``--check`` only checks the file; ``--once`` reads every point once and
prints a table (or ``--json``); otherwise the poller runs until
``--seconds`` have passed, Ctrl-C or SIGTERM, and then flushes every output
and prints a summary.  Without an output option the readings go to
``readings.sqlite`` in the current folder, and to a live table while
standard output is a terminal.
"""

from __future__ import annotations

import argparse
import json
import signal
import sys
from typing import TYPE_CHECKING, Any, Dict, List, Optional, TextIO

from ..cli.arguments import seconds

# The command line builds its parser for every subcommand: the rest of the
# package (TOML, SQLite, the outputs) is imported when a poll runs.
if TYPE_CHECKING:
    from .delivery import DeliveryError
    from .live import LiveTable
    from .outputs import Output
    from .points import PointsFile
    from .readings import Reading

DEFAULT_DB = "readings.sqlite"
STDOUT = "-"

EXIT_OK = 0
EXIT_WRITE = 1        # an output broke while running (an error that trying again cannot mend)
EXIT_USAGE = 2        # wrong arguments, a bad points file, an output that cannot be set up
EXIT_SIGNAL = 4       # --once: a device answered a signal in place of data (ACN, NOD, ...)
EXIT_SILENT = 5       # --once: no response (DSC)
EXIT_EXCHANGE = 6     # --once: a broken or unexpected reply (EER, NAK, ...)
EXIT_PORT = 7         # --once: a port could not be opened or failed
EXIT_LOST = 8         # readings were lost: an output held up past its queue, or at the end
EXIT_BROKEN_PIPE = 141
SIGNAL_STATUS: Dict[int, int] = {signal.SIGINT: 130, signal.SIGTERM: 143}
DEVICE_ANSWERS = ("ACK", "NOD", "ACN", "ACY", "ACW")

DESCRIPTION = """\
Read named points from the devices of one or more buses, each on its own
schedule, and keep the readings: in SQLite, CSV, JSON lines, InfluxDB line
protocol, a Prometheus endpoint or an MQTT broker, in any combination.

Every point is read on a fixed grid (due times do not drift), each bus in a
thread of its own, so a silent device on one bus never delays another. A
failed read is recorded as a failure with its code (DSC, NOD, EER, PORT ...)
and no value, never as a value. A port that goes away is reopened, and
every reconnection is counted.

Without an output option the readings go to readings.sqlite in the current
folder, and to a live table while standard output is a terminal. Ctrl-C and
SIGTERM end the run: every output is flushed and a summary (reads, failures
by device and code, lateness) goes to standard error. SIGHUP reads the points
file again; under systemd (Type=notify) the run tells it when it is ready and
pings its watchdog while every bus keeps its schedule."""

EPILOG = """\
the points file (TOML):
  [[bus]]                       # may be left out: one bus on $PYTAVIK_PORT
  name = "main"
  port = "/dev/ttyUSB0"         # or socket://HOST:PORT, rfc2217://HOST:PORT
  rate = 115                    # kbit/s, or bit/s (115200)
  match_reply = "auto"          # (default) timeout, echo, low_latency,
                                # exclusive, reconnect, connect_timeout,
                                # rs485 ...
  [[device]]
  name = "boiler"
  bus = "main"                  # may be left out when there is one bus
  address = 1
    [[device.point]]
    name = "temperature"
    command = 0x13
    kind = "word"               # byte | word | long | data
    every = 1.0                 # seconds (default 1)
    scale = 0.1                 # value = raw * scale + offset
    offset = 0
    unit = "°C"
  A data point takes format (a struct format, little-endian unless it says
  otherwise) and fields (a name for each value): each field is a reading,
  named POINT.FIELD.

outputs:
  --db PATH        SQLite in WAL mode: table readings(time REAL, bus TEXT,
                   device TEXT, point TEXT, value REAL, unit TEXT, status
                   TEXT); status is ok or the failure's code, value NULL
                   unless ok; committed at least twice a second
  --csv PATH       time,bus,device,point,value,unit,status (- for stdout)
  --jsonl PATH     one JSON object per reading (- for stdout)
  --influx         InfluxDB line protocol on stdout (Telegraf's execd input)
  --metrics [HOST:]PORT   Prometheus /metrics: pytavik_reading{bus,device,
                   point,unit}, pytavik_reads_total, pytavik_read_failures_total,
                   and the poller's own: pytavik_poll_*, pytavik_output_*
  --mqtt mqtt://HOST[:PORT]/PREFIX   each reading retained on
                   PREFIX/DEVICE/POINT as {"time","value","unit","status"};
                   PREFIX/status online, offline as the last will

exit status:
  0    the run ended (--seconds) or, with --check, the file is good; with
       --once, every point was read
  1    an output broke while running (an error that trying again cannot
       mend; one held up by a locked database, a full disk or a broker
       away is tried again, and its readings wait)
  2    wrong arguments, a bad points file (one line each: FILE:LINE: what is
       wrong), or an output that cannot be set up
  4-7  --once: a point failed; the status of its code, as for pytavik ask
       (4 a signal such as NOD or ACN, 5 DSC, 6 EER and other exchange
       errors, 7 PORT)
  8    readings were lost: an output was held up for longer than its queue
       lasts (100000 readings), or still at the end (5 s more); the summary
       says how many, per output
  130  Ctrl-C, after the summary; 143 for SIGTERM"""




def arguments(p: argparse.ArgumentParser) -> None:
    p.formatter_class = argparse.RawDescriptionHelpFormatter
    p.epilog = EPILOG
    p.add_argument("file", metavar="FILE", help="the points file (TOML)")
    p.add_argument("--check", action="store_true",
                   help="only check the file: each problem on one line, FILE:LINE: what is wrong")
    p.add_argument("--once", action="store_true", help="read every point once and print a table")
    p.add_argument("--json", action="store_true",
                   help="with --once, the readings as a JSON array; else the summary as a JSON object")
    p.add_argument("--seconds", type=seconds, metavar="S", help="end after S seconds")
    p.add_argument("--db", metavar="PATH", help="SQLite database (default, with no output given: %s)" % DEFAULT_DB)
    p.add_argument("--csv", metavar="PATH", help="CSV file, - for stdout")
    p.add_argument("--jsonl", metavar="PATH", help="JSON lines file, - for stdout")
    p.add_argument("--influx", action="store_true", help="InfluxDB line protocol on stdout")
    p.add_argument("--metrics", metavar="[HOST:]PORT", help="serve Prometheus /metrics (all interfaces unless HOST)")
    p.add_argument("--mqtt", metavar="URL", help="publish to mqtt://HOST[:PORT]/PREFIX")


def _say(text: str) -> None:
    """One line on standard error: control characters in what it quotes (a
    path, a server's words) are shown as \\xNN, never obeyed."""
    from .live import SHOWN

    print("pytavik poll: " + text.translate(SHOWN), file=sys.stderr, flush=True)


def once_status(readings: List["Reading"]) -> int:
    """--once's exit status: 0, or that of the first failed point's code."""
    from .readings import OK, PORT

    for r in readings:
        if r.status == OK:
            continue
        if r.status == "DSC":
            return EXIT_SILENT
        if r.status == PORT:
            return EXIT_PORT
        if r.status in DEVICE_ANSWERS:
            return EXIT_SIGNAL
        return EXIT_EXCHANGE
    return EXIT_OK


def once_table(readings: List["Reading"]) -> str:
    from .live import table, value_text

    rows = [("bus", "device", "point", "value", "unit", "status")]
    rows += [(r.bus, r.device, r.point, value_text(r.value), r.unit, r.status) for r in readings]
    return "\n".join(table(rows, right=(3,))) + "\n"


class _Signals:
    """SIGINT and SIGTERM stop the poller; the first one sets the exit status."""

    def __init__(self) -> None:
        self.signum: Optional[int] = None
        self.stop: Any = None
        self._previous: Dict[int, Any] = {}

    def _handler(self, signum: int, frame: Any) -> None:
        if self.signum is None:
            self.signum = signum
        if self.stop is not None:
            self.stop()

    def __enter__(self) -> "_Signals":
        for signum in SIGNAL_STATUS:
            try:
                if signal.getsignal(signum) == signal.SIG_IGN:
                    continue   # ignored, as in a background job: stays ignored
                self._previous[signum] = signal.signal(signum, self._handler)
            except ValueError:   # not the main thread
                pass
        return self

    def __exit__(self, *exc: Any) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)


def _outputs(args: argparse.Namespace, points: "PointsFile", stdout: TextIO) -> List["Output"]:
    """The outputs the options ask for (the default when none is given)."""
    from .db import SQLiteOutput
    from .files import text_outputs
    from .outputs import OutputError

    outputs: List[Output] = []
    try:
        if args.db is not None or not (args.once or args.csv or args.jsonl or args.influx or args.metrics
                                       or args.mqtt):
            outputs.append(SQLiteOutput(args.db if args.db is not None else DEFAULT_DB))
        outputs += text_outputs(args.csv, args.jsonl, args.influx, stdout)
        if args.metrics is not None:
            from .metrics import MetricsOutput
            outputs.append(MetricsOutput(args.metrics))
        if args.mqtt is not None:
            from .mqtt import MQTTOutput
            outputs.append(MQTTOutput(args.mqtt))
    except OutputError:
        for o in outputs:
            o.close()
        raise
    return outputs


def run(args: argparse.Namespace) -> int:
    from .delivery import DeliveryError
    from .files import as_dict
    from .live import LiveTable
    from .outputs import OutputError
    from .points import PointsError, load

    try:
        points = load(args.file)
    except PointsError as e:
        for problem in e.problems:
            print(problem, file=sys.stderr, flush=True)
        return EXIT_USAGE
    if args.check:
        print("%s: good: %s" % (args.file, points.describe()), flush=True)
        return EXIT_OK
    stdout_users = [name for name, used in (("--csv -", args.csv == STDOUT), ("--jsonl -", args.jsonl == STDOUT),
                                            ("--influx", args.influx), ("--json", args.json)) if used]
    if args.once and not args.json:
        stdout_users.append("--once's table")
    if len(stdout_users) > 1:
        _say("error: %s: only one of them can write on standard output" % ", ".join(stdout_users))
        return EXIT_USAGE
    if args.once and args.seconds is not None:
        _say("error: --once reads every point once: --seconds goes without it")
        return EXIT_USAGE
    stdout = sys.stdout
    try:
        outputs = _outputs(args, points, stdout)
    except OutputError as e:
        _say("error: %s" % e)
        return EXIT_USAGE
    live: Optional[LiveTable] = None
    if not args.once and not stdout_users and stdout.isatty():
        order = [(d.name, f.name) for _, d, p in points.points() for f in p.fields]
        live = LiveTable(stdout, "pytavik poll %s" % args.file, order)
        outputs.append(live)

    def tell(text: str) -> None:
        if live is not None:
            live.note(text)
        else:
            _say(text)

    from .poller import Poller

    poller = Poller(points, outputs=outputs, on_event=lambda bus, text: tell("bus %s: %s" % (bus, text)),
                    on_output_event=lambda output, text: tell("%s: %s" % (output, text)))
    with _Signals() as signals:
        signals.stop = poller.stop
        failure: Optional[DeliveryError] = None
        readings: List["Reading"] = []
        try:
            if args.once:
                readings = poller.read_once()
            else:
                from .service import serve
                serve(poller, args.file, args.seconds, say=tell)
        except DeliveryError as e:
            failure = e
    summary = poller.summary
    if failure is not None and isinstance(failure.error, BrokenPipeError):
        raise BrokenPipeError   # the reader of stdout has gone: the command line ends quietly
    if args.once:
        if args.json:
            print(json.dumps([as_dict(r) for r in readings], ensure_ascii=False), flush=True)
        else:
            sys.stdout.write(once_table(readings))
            sys.stdout.flush()
    elif summary is not None:
        for line in summary.lines():
            _say(line)
        if args.json:
            print(json.dumps(summary.as_dict()), flush=True)
    if failure is not None:
        _say("error: cannot write to %s: %s" % (failure.name, failure.error))
        return EXIT_WRITE
    if summary is not None and any(summary.dropped.values()):
        return EXIT_LOST
    if signals.signum is not None:
        return SIGNAL_STATUS[signals.signum]
    return once_status(readings) if args.once else EXIT_OK
