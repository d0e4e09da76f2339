"""``pytavik scan``: ask every address of a range once and list those that answer."""

from __future__ import annotations

import argparse
import json
import sys
import time
from typing import Any, Dict, List, NamedTuple, Optional, TextIO

from . import arguments as a
from .session import (EXIT_INTERRUPTED, EXIT_OK, EXIT_SILENT, EXIT_STATUS_SEE, Failure, is_network,
                       open_link, port_failure, report_failure, signal_row, traced)


# The default probe's command id: see the help.
PROBE = 0xFF

# On a network line without --timeout, the probe's window: 10 ms, as on a
# terminal, and four times the line's round trip, within these bounds (in
# seconds).
NETWORK_WINDOW = (0.030, 0.100)


def arguments(p: argparse.ArgumentParser) -> None:
    a.describe_parser(
        p, "Find the devices on the bus: ask every address of the range once for a byte with "
           "command id ID (--probe) and list those that answer anything at all (a value, or a signal "
           "such as ACN); only silence (DSC) means no device. Each silent address costs the "
           "reply window (--timeout, 10 ms by default) and as long again for a late answer to "
           "pass, so the default range 1..254 takes about 5 s; --from 0 --to 255 asks every "
           "address. On a network line without --timeout the window follows the line's round "
           "trip (10 ms and four times the round trip the kernel measured on the connection; "
           "30 to 100 ms), not the 100 ms a network line waits by default. A progress bar goes to stderr "
           "when it is a terminal; otherwise a progress line a second once the scan has taken "
           "more than a second (neither with --quiet or --trace).\n\n"
           "What is sent: the two-byte request ADDRESS ID (askByte). The default ID 0xff is a "
           "request no device of the emulator treats as a command with an effect: none defines it "
           "(they answer ACN), and it cannot be a sendData block, whose second byte is its length "
           "(0xff would announce 255 bytes). A real device might act on any id: if yours define "
           "0xff, name a query they answer harmlessly with --probe ID.\n\n"
           "Output: one line per device, ADDRESS 0xHEX answers WHAT, where WHAT is \"value N\" "
           "or the signal the device answered with (ACN: it has no command ID, which is what "
           "the default probe expects); with --json a list of "
           "{\"address\": N, \"value\": V or null, \"signal\": \"ACN\" or null}.",
        a.epilog("numbers are decimal or 0x hex.", EXIT_STATUS_SEE))
    a.add_bus_options(p, json_help="print the devices found as one JSON list")
    p.add_argument("--probe", dest="cmd_id", type=a.command_type, default=PROBE, metavar="ID",
                   help="command id of the byte query sent to each address (default: 0x%02x, see above)"
                        % PROBE)
    # The option's earlier name.
    p.add_argument("--command", dest="cmd_id", type=a.command_type, default=argparse.SUPPRESS,
                   help=argparse.SUPPRESS)
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress on stderr, only the devices found (and failures)")
    p.add_argument("--from", dest="first", type=a.address_type, default=1, metavar="A",
                   help="first address (default: 1)")
    p.add_argument("--to", dest="last", type=a.address_type, default=254, metavar="B",
                   help="last address (default: 254)")
    p.set_defaults(_parser=p)


class Progress:
    """A one-line progress bar, redrawn in place on a terminal; elsewhere a
    line a second once the scan has taken a second; silent when ``stream``
    is None."""

    WIDTH = 32
    EVERY = 1.0   # seconds between progress lines off a terminal

    def __init__(self, stream: Optional[TextIO], first: int, last: int, bar: bool = True):
        self.stream = stream
        self.first = first
        self.total = last - first + 1
        self.shown = False
        self.bar = bar
        self.next_line = time.monotonic() + self.EVERY

    def show(self, address: int, found: int) -> None:
        if self.stream is None:
            return
        done = address - self.first
        if not self.bar:
            now = time.monotonic()
            if now >= self.next_line:
                self.next_line = now + self.EVERY
                self.stream.write("pytavik scan: %d/%d asked, at address %d, %d found\n"
                                  % (done, self.total, address, found))
                self.stream.flush()
            return
        filled = self.WIDTH * done // self.total
        self.stream.write("\rscanning [%s%s] %3d/%d  address %3d  found %d"
                          % ("#" * filled, "." * (self.WIDTH - filled), done, self.total, address, found))
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.stream is not None and self.bar and self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = False


class Found(NamedTuple):
    address: int
    value: Optional[int]
    signal: Optional[str]       # the abbreviation of the signal answered
    meaning: Optional[str] = None

    def text(self) -> str:
        answer = self.signal if self.signal is not None else "value %d" % (self.value or 0)
        return "%3d 0x%02x answers  %s" % (self.address, self.address, answer)

    def json(self) -> Dict[str, Any]:
        return {"address": self.address, "value": self.value, "signal": self.signal}


def network_window(round_trip: float) -> float:
    """The probe's window on a network line of this round trip (seconds)."""
    low, high = NETWORK_WINDOW
    return min(high, max(low, 0.010 + 4 * round_trip))


def run(args: argparse.Namespace) -> int:
    import pytavik

    from .. import codes

    a.apply_defaults(args)
    if args.first > args.last:
        args._parser.error("argument --from: %d is above --to %d" % (args.first, args.last))
    # With --trace, stderr is the trace's.
    shown = not (args.trace or args.quiet)
    progress = Progress(sys.stderr if shown else None, args.first, args.last, bar=sys.stderr.isatty())
    found: List[Found] = []
    silent = codes.DSC
    link = None
    try:
        link = open_link(args, pytavik)
        if is_network(args.port) and args.timeout is None:
            link.timeout = network_window(link.roundTrip)
        for address in range(args.first, args.last + 1):
            progress.show(address, len(found))
            try:
                value = traced(args, link, lambda: link.askByte(address, args.cmd_id))
                entry = Found(address, value, None)
            except pytavik.ErrSignal as e:
                if e.code == silent:
                    continue
                abbreviation, meaning = signal_row(pytavik, e.code)
                entry = Found(address, None, abbreviation, e.message or meaning)
            except (pytavik.ErrFatal, pytavik.ErrDriver, RuntimeError) as e:
                raise port_failure(args, pytavik, e) from None
            found.append(entry)
            if not args.json:
                progress.clear()
                print(entry.text(), flush=True)
    except Failure as f:
        progress.clear()
        return report_failure(f, args.json)
    except KeyboardInterrupt:
        # Ctrl-C: the devices found so far are the result (the plain form
        # has printed them as they came).
        progress.clear()
        if args.json:
            print(json.dumps([f.json() for f in found]), flush=True)
        return EXIT_INTERRUPTED
    finally:
        progress.clear()
        if link is not None:
            link.close()
    if args.json:
        print(json.dumps([f.json() for f in found]), flush=True)
    if not found:
        print("pytavik: %s: no device answered at addresses %d..%d"
              % ("DSC", args.first, args.last), file=sys.stderr, flush=True)
        return EXIT_SILENT
    return EXIT_OK
