"""``pytavik scan``: ask every address of a range once and list those that answer."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any, Dict, List, NamedTuple, Optional, TextIO

from . import arguments as a
from .session import (EXIT_INTERRUPTED, EXIT_OK, EXIT_SILENT, EXIT_STATUS_SEE, Failure, open_link,
                       port_failure, report_failure, signal_row, traced)


# The default probe's command id: see the help.
PROBE = 0xFF


def arguments(p: argparse.ArgumentParser) -> None:
    a.describe_parser(
        p, "Find the devices on the bus: ask every address of the range once for a byte with "
           "command id ID (--probe) and list those that answer anything at all (a value, or a signal "
           "such as ACN); only silence (DSC) means no device. Each silent address costs the "
           "reply window (--timeout, 10 ms by default) and as long again for a late answer to "
           "pass, so the default range 1..254 takes about 5 s; --from 0 --to 255 asks every "
           "address. A progress bar goes to stderr when it is a terminal (not with --trace).\n\n"
           "What is sent: the two-byte request ADDRESS ID (askByte). The default ID 0xff is a "
           "request no device of the emulator treats as a command with an effect: none defines it "
           "(they answer ACN), and it cannot be a sendData block, whose second byte is its length "
           "(0xff would announce 255 bytes). A real device might act on any id: if yours define "
           "0xff, name a query they answer harmlessly with --probe ID.\n\n"
           "Output: one line per device, ADDRESS 0xHEX ANSWER; with --json a list of "
           "{\"address\": N, \"value\": V or null, \"signal\": \"ACN\" or null}.",
        a.epilog("numbers are decimal or 0x hex.", EXIT_STATUS_SEE))
    a.add_bus_options(p, json_help="print the devices found as one JSON list")
    p.add_argument("--probe", dest="cmd_id", type=a.command_type, default=PROBE, metavar="ID",
                   help="command id of the byte query sent to each address (default: 0x%02x, see above)"
                        % PROBE)
    # The option's earlier name.
    p.add_argument("--command", dest="cmd_id", type=a.command_type, default=argparse.SUPPRESS,
                   help=argparse.SUPPRESS)
    p.add_argument("--from", dest="first", type=a.address_type, default=1, metavar="A",
                   help="first address (default: 1)")
    p.add_argument("--to", dest="last", type=a.address_type, default=254, metavar="B",
                   help="last address (default: 254)")
    p.set_defaults(_parser=p)


class Progress:
    """A one-line progress bar, redrawn in place; silent when ``stream`` is None."""

    WIDTH = 32

    def __init__(self, stream: Optional[TextIO], first: int, last: int):
        self.stream = stream
        self.first = first
        self.total = last - first + 1
        self.shown = False

    def show(self, address: int, found: int) -> None:
        if self.stream is None:
            return
        done = address - self.first
        filled = self.WIDTH * done // self.total
        self.stream.write("\rscanning [%s%s] %3d/%d  address %3d  found %d"
                          % ("#" * filled, "." * (self.WIDTH - filled), done, self.total, address, found))
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.stream is not None and self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = False


class Found(NamedTuple):
    address: int
    value: Optional[int]
    signal: Optional[str]       # the abbreviation of the signal answered
    meaning: Optional[str] = None

    def text(self) -> str:
        answer = "%s: %s" % (self.signal, self.meaning) if self.value is None else "value %d" % self.value
        return "%3d 0x%02x %s" % (self.address, self.address, answer)

    def json(self) -> Dict[str, Any]:
        return {"address": self.address, "value": self.value, "signal": self.signal}


def run(args: argparse.Namespace) -> int:
    import pytavik

    from .. import codes

    a.apply_defaults(args)
    if args.first > args.last:
        args._parser.error("argument --from: %d is above --to %d" % (args.first, args.last))
    # With --trace, stderr is the trace's.
    bar = sys.stderr.isatty() and not args.trace
    progress = Progress(sys.stderr if bar else None, args.first, args.last)
    found: List[Found] = []
    silent = codes.DSC
    link = None
    try:
        link = open_link(args, pytavik)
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
