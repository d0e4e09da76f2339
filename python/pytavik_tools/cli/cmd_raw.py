"""``pytavik raw HEX...``: a request built whole, the reply's data printed in hex."""

from __future__ import annotations

import argparse
from typing import Any, TYPE_CHECKING

from . import arguments as a
from .. import wire
from .session import EXIT_STATUS_SEE, Outcome, exchange, session

if TYPE_CHECKING:
    from pytavik import RS485


def arguments(p: argparse.ArgumentParser) -> None:
    a.describe_parser(
        p, "Send a request built whole: the address, the command id and the arguments, in hex "
           "(the link adds the CRC and the framing); print the data of the reply in hex. "
           "A signal in place of data (ACK to a command, ACN, ...) is reported like any "
           "other signal.\n\nExample: pytavik raw 01 16",
        a.epilog(a.HEX_HELP, a.JSON_HELP, EXIT_STATUS_SEE))
    a.add_bus_options(p)
    p.add_argument("request", nargs="+", type=a.hex_type, metavar="HEX",
                   help="the request: address, command id, arguments (at least 2 bytes)")
    p.set_defaults(_parser=p)


def run(args: argparse.Namespace) -> int:
    a.apply_defaults(args)
    request = b"".join(args.request)
    if len(request) < 2:
        args._parser.error("argument HEX: a request holds at least an address and a command id")
    hints = {
        "DSC": "no device at address %d?" % request[0],
        "ACK": "the device acknowledged a command: no data",
        "ACY": "the device acknowledged a command: no data",
        "NOD": "try again later",
    }

    def work(pytavik: Any, link: RS485) -> Outcome:
        data = exchange(args, pytavik, link, lambda: link.askRaw(request), hints)
        return Outcome(data.hex(), wire.hexline(data))

    return session(args, work)
