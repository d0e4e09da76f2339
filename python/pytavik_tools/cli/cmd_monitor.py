"""``pytavik monitor``: show every frame on the bus as a second adapter hears it.

The port is opened receive-only (nothing is ever written to it), set raw at
the rate and put back as it was at the end; :mod:`..monitor` turns what it
hears into events.  Each event is one line on standard output (text, or JSON
with ``--json``) as it comes; ``--out`` records every event as a JSON line
that :func:`.monitor.replay` reads again.  At the end (``--seconds``,
``--frames``, the line gone, Ctrl-C or SIGTERM) a summary per device address
follows.  The signals only end the watching; the exit status is then 130
(SIGINT) or 143 (SIGTERM).
"""

from __future__ import annotations

import argparse
import json
import signal
import sys
import time
from typing import Any, Callable, Dict, List, Optional, TextIO

from . import arguments as a
from .. import monitor
from ..monitor.decoder import _us
from .session import EXIT_OK, EXIT_PORT, EXIT_USAGE, is_network

EXIT_WRITE = 1
SIGNAL_STATUS: Dict[int, int] = {signal.SIGINT: 130, signal.SIGTERM: 143}
# How often the loop looks at the clock and the signals while the line is silent.
TICK = 0.05

DESCRIPTION = """\
Watch a bus through a second adapter on the same pair of wires: print one
line per frame as it goes by (the time since the start, the frame's bytes
in hex and what it is: a request, a data reply or a signal with the
device's response time, a stream frame, or a damaged frame with its bytes
as they were on the line), and a summary per device address at the end.
Nothing is ever written to the port."""

EPILOG = """\
A reply or signal that comes within --window of a request answers it; a
request with nothing in that time got no reply (DSC). A well-formed frame
that answers nothing is a stream frame when it has the shape of one (an even
number of at least 4 data bytes, byte 1 not the data length) or carries a
--stream tag, else a request.

--json prints one JSON object per frame: time, kind (request, reply, signal,
stream or damaged), hex (the frame after SLIP decoding, CRC included), raw
(its bytes on the line), address and the fields of its kind; a request with
no reply adds {"kind": "dsc", ...}; the summary is the last object ({"kind":
"summary", ...}). --out FILE records the same objects for every frame heard
(also those --address hides), for pytavik_tools.monitor.replay(FILE).

--port names a serial device: the monitor only listens, and a serial
device server's URL (socket://, rfc2217://) cannot be watched, since a
second connection would take the server's line from the program that uses
it. Watch such a bus from a second adapter on its wires.

exit status: 0 at the end of --seconds/--frames or when the line is gone;
1 --out cannot be written; 2 wrong arguments (a URL for --port) or --out
cannot be created; 7 the port cannot be opened, or fails while watched
(the summary is still printed); 130 Ctrl-C; 143 SIGTERM."""


def _positive(kind: Callable[[str], float], name: str) -> Callable[[str], float]:
    def convert(text: str) -> float:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a number" % text) from None
        if not value > 0 or value != value or value == float("inf"):
            raise argparse.ArgumentTypeError("%s is not above 0" % text)
        return value
    convert.__name__ = name
    return convert


def arguments(p: argparse.ArgumentParser) -> None:
    a.describe_parser(p, DESCRIPTION, EPILOG)
    p.add_argument("--port", metavar="PATH", default=None,
                   help="serial device that hears the bus, not a URL (default: $%s if set, else %s)"
                        % (a.PORT_VARIABLE, a.DEFAULT_PORT))
    p.add_argument("--rate", metavar="RATE", type=a.rate_type, default=a.DEFAULT_RATE,
                   help="%s (default: %d)" % (a.RATE_HELP, a.DEFAULT_RATE))
    p.add_argument("--json", action="store_true", help="print JSON lines, not text (see below)")
    p.add_argument("--out", metavar="FILE", help="record every frame heard to FILE as JSON lines")
    p.add_argument("--seconds", metavar="S", type=_positive(float, "seconds"),
                   help="stop after S seconds")
    p.add_argument("--frames", metavar="N", type=_positive(int, "frames"),
                   help="stop after N frames shown")
    p.add_argument("--address", metavar="A", type=a.address_type, nargs="+",
                   help="show and sum up only the frames of these device addresses")
    p.add_argument("--window", metavar="MS", type=a.window_type, default=monitor.WINDOW * 1000,
                   help="how long a device may take to answer, and a frame may pause before its "
                        "end, in ms (default: %g)" % (monitor.WINDOW * 1000))
    p.add_argument("--stream", metavar="TAG", type=a.tag_type, nargs="+",
                   help="the tags (0..31) of the stream frames on the bus")


def _error(text: str) -> None:
    print("pytavik monitor: " + text, file=sys.stderr, flush=True)


def run(args: argparse.Namespace) -> int:
    import pytavik

    if args.port is None:
        args.port = a.default_port()
    if is_network(args.port):
        _error("--port %s: a serial device server's line cannot be watched (a second connection would "
               "take it from the program that uses it); watch the bus from a second adapter on its wires"
               % args.port)
        return EXIT_USAGE
    if args.rate not in monitor.RATES:
        # The link's own words, capital U included: scripts match them.
        _error("--rate %d: Unsupported exchange rate (use 115, 230, 460 or 921 kbit/s, or 115200, 230400, "
               "460800 or 921600 bit/s)" % args.rate)
        return EXIT_USAGE
    record: Optional[TextIO] = None
    if args.out is not None:
        try:
            record = open(args.out, "w", encoding="utf-8")
        except OSError as e:
            _error("cannot create %s: %s" % (args.out, e.strerror or e))
            return EXIT_USAGE
    try:
        try:
            port = monitor.Port(args.port, args.rate)
        except OSError as e:
            _error("cannot open %s: %s" % (args.port, e.strerror or e))
            return EXIT_PORT
        return _watch(args, pytavik.signals, port, record)
    finally:
        if record is not None:
            record.close()


def _summary(args: argparse.Namespace, summary: monitor.Summary, seconds: float, record: Optional[TextIO],
             gone: bool, failure: Optional[OSError]) -> None:
    """How the watch ended, and the summary, last in the capture and on the screen."""
    if gone:
        _error("%s: the line is gone" % args.port)
    if failure is not None:
        _error("cannot read %s: %s" % (args.port, failure.strerror or failure))
    result = summary.as_dict(seconds)
    result["window"] = args.window
    result["stream_tags"] = args.stream
    if record is not None:
        record.write(json.dumps(result) + "\n")
        record.flush()
    out = sys.stdout
    out.write((json.dumps(result) if args.json else summary.text(seconds)) + "\n")
    out.flush()


def _watch(args: argparse.Namespace, signals: Any, port: monitor.Port, record: Optional[TextIO]) -> int:
    status = EXIT_OK
    received: List[int] = []

    def stop(signum: int, _frame: Any) -> None:
        # Only noted here: the loop looks at it after each read or silence
        # (TICK at the longest), so no event is cut in half.
        received.append(signum)

    previous = {sig: signal.signal(sig, stop) for sig in SIGNAL_STATUS}
    _error("watching %s at %d kbit/s (Ctrl-C ends it with a summary)" % (args.port, args.rate))
    out = sys.stdout
    write = out.write
    as_json = args.json
    dumps = json.dumps
    wanted = set(args.address) if args.address else None
    summary = monitor.Summary()
    clock = time.monotonic
    start = clock()
    decoder = monitor.Decoder(args.window / 1000.0, args.stream, signals, start=start)
    until = start + args.seconds if args.seconds else None
    frames_left = args.frames
    gone = False
    failure: Optional[OSError] = None

    def handle(batch: List[monitor.Event]) -> bool:
        """Show, record and count a batch; False once --frames is reached."""
        nonlocal frames_left
        for ev in batch:
            if record is not None:
                record.write(dumps(ev.as_dict()) + "\n")
            if wanted is not None and ev.address not in wanted:
                continue
            summary.add(ev)
            write((dumps(ev.as_dict()) if as_json else ev.text()) + "\n")
            if frames_left is not None and ev.kind != monitor.DSC:
                frames_left -= 1
                if frames_left == 0:
                    return False
        return True

    try:
        try:
            for batch in monitor.batches(port, decoder, clock, idle=TICK):
                if batch:
                    going = handle(batch)
                    out.flush()
                    if not going:
                        break
                if received or (until is not None and clock() >= until):
                    break
            else:
                gone = True
        except KeyboardInterrupt:
            received.append(signal.SIGINT)
        except monitor.PortError as e:
            failure = e       # reported with the summary, which comes all the same
        finally:
            # From here on a signal no longer cuts the summary short.
            for sig in SIGNAL_STATUS:
                signal.signal(sig, signal.SIG_IGN)
            port.close()
        if received:
            status = SIGNAL_STATUS[received[0]]
        elif failure is not None:
            status = EXIT_PORT
        end = clock()
        if frames_left != 0:
            handle(decoder.close(end))
        _summary(args, summary, _us(end - start), record, gone, failure)
    except OSError as e:
        if isinstance(e, BrokenPipeError):
            raise
        _error("cannot write %s: %s" % (args.out or "the output", e.strerror or e))
        return EXIT_WRITE
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return status
