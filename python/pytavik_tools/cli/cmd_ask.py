"""``pytavik ask {byte,word,long,data} ADDRESS COMMAND``: one query, its value printed."""

from __future__ import annotations

import argparse
from typing import Any, TYPE_CHECKING

from . import arguments as a
from .. import wire
from .session import EXIT_STATUS_SEE, Outcome, exchange, session

if TYPE_CHECKING:
    from pytavik import RS485

METHODS = {"byte": "askByte", "word": "askWord", "long": "askLong"}   # data: see run()
KINDS = {
    # kind: (one-line help, what is printed)
    "byte": ("ask for a byte, 0..255", "the byte of query COMMAND; prints it in decimal (0..255)."),
    "word": ("ask for a 16-bit word, 0..65535",
             "the 16-bit word of query COMMAND; prints it in decimal (0..65535)."),
    "long": ("ask for a signed 24-bit value",
             "the signed 24-bit value of query COMMAND; prints it in decimal (-8388608..8388607)."),
    "data": ("ask for a data block of up to 31 bytes",
             "the data block of query COMMAND (0..31 bytes); prints it in hex: 45 4d 55 (with "
             "--json \"454d55\"). An empty block prints an empty line; the device's answer "
             "\"data not ready\" (NOD) is an error, exit status 4."),
}


def arguments(p: argparse.ArgumentParser) -> None:
    epilog = a.epilog(a.numbers_help(a.ADDRESS_AND_COMMAND), a.JSON_HELP, EXIT_STATUS_SEE)
    a.describe_parser(p, "Ask device ADDRESS for the value of query COMMAND and print it.", epilog)
    a.add_bus_options(p)
    sub = p.add_subparsers(dest="kind", metavar="KIND")
    sub.required = True
    for kind, (help, prints) in KINDS.items():
        q = a.add_leaf(sub, kind, help, "Ask device ADDRESS for %s" % prints, epilog)
        q.add_argument("address", type=a.address_type, metavar="ADDRESS", help="device address, 0..255")
        q.add_argument("cmd_id", type=a.command_type, metavar="COMMAND", help="query id, 0..255")


def run(args: argparse.Namespace) -> int:
    a.apply_defaults(args)
    hints = {
        "DSC": "no device at address %d?" % args.address,
        "NOD": "try again later",
        "ACK": "is 0x%02x a command rather than a query?" % args.cmd_id,
        "ACY": "is 0x%02x a command rather than a query?" % args.cmd_id,
        "ACW": "the device is busy",
    }
    if args.kind != "data":
        hints["EER"] = "a damaged reply, or one of another size: is 0x%02x a %s query?" % (
            args.cmd_id, args.kind)

    def work(pytavik: Any, link: RS485) -> Outcome:
        if args.kind == "data":
            # askData gives an empty block for "data not ready" (NOD) too.
            # askRaw sends the same request and raises NOD, with its code,
            # so that NOD is told from an empty block.
            request = bytes((args.address, args.cmd_id))
            block = exchange(args, pytavik, link, lambda: link.askRaw(request), hints)
            return Outcome(block.hex(), wire.hexline(block))
        method = getattr(link, METHODS[args.kind])
        value = exchange(args, pytavik, link, lambda: method(args.address, args.cmd_id), hints)
        return Outcome(value, str(value))

    return session(args, work)
