"""``pytavik send {simple,byte,word,data} ...``: one command, DONE or BUSY printed."""

from __future__ import annotations

import argparse
from typing import Any, TYPE_CHECKING

from . import arguments as a
from .session import EXIT_BUSY, EXIT_EXCHANGE, EXIT_STATUS_SEE, Failure, Outcome, exchange, session

if TYPE_CHECKING:
    from pytavik import RS485

KINDS = {
    "simple": "send a command without argument",
    "byte": "send a command with a byte argument",
    "word": "send a command with a 16-bit word argument",
    "data": "send a data block (0..126 bytes; byte 1 of the request is its length)",
}


# The notes of each kind's help: what its numbers may be, and hex data for blocks.
NOTES = {
    "simple": (a.numbers_help(a.ADDRESS_AND_COMMAND),),
    "byte": (a.numbers_help(a.ADDRESS_AND_COMMAND, a.BYTE_VALUE),),
    "word": (a.numbers_help(a.ADDRESS_AND_COMMAND, a.WORD_VALUE),),
    "data": (a.numbers_help(a.ADDRESS_ONLY), a.HEX_HELP),
}


def arguments(p: argparse.ArgumentParser) -> None:
    a.describe_parser(p, "Send a command to device ADDRESS; prints DONE, or BUSY (exit status 3) when "
                         "the device can't execute it now.",
                      a.epilog(a.numbers_help(a.ADDRESS_AND_COMMAND, a.ANY_VALUE), a.HEX_HELP,
                               a.JSON_HELP, EXIT_STATUS_SEE))
    a.add_bus_options(p)
    sub = p.add_subparsers(dest="kind", metavar="KIND")
    sub.required = True
    for kind, help in KINDS.items():
        c = a.add_leaf(sub, kind, help,
                       help[0].upper() + help[1:] + " to device ADDRESS; prints DONE or BUSY.",
                       a.epilog(*NOTES[kind], a.JSON_HELP, EXIT_STATUS_SEE))
        c.add_argument("address", type=a.address_type, metavar="ADDRESS", help="device address, 0..255")
        if kind == "data":
            c.add_argument("data", nargs="+", type=a.hex_type, metavar="HEX",
                           help='the block in hex ("" for an empty block)')
            continue
        c.add_argument("cmd_id", type=a.command_type, metavar="COMMAND", help="command id, 0..255")
        if kind == "byte":
            c.add_argument("value", type=a.byte_type, metavar="VALUE", help="0..255 or -128..127")
        elif kind == "word":
            c.add_argument("value", type=a.word_type, metavar="VALUE", help="0..65535 or -32768..32767")


def run(args: argparse.Namespace) -> int:
    a.apply_defaults(args)
    block = b"".join(args.data) if args.kind == "data" else b""
    hints = {
        "DSC": "no device at address %d?" % args.address,
        "ACN": "no such command" if args.kind != "data" else "the device takes no data blocks",
    }

    def work(pytavik: Any, link: RS485) -> Outcome:
        address = args.address
        calls = {
            "simple": lambda: link.sendSimpleCommand(address, args.cmd_id),
            "byte": lambda: link.sendByteCommand(address, args.cmd_id, args.value),
            "word": lambda: link.sendWordCommand(address, args.cmd_id, args.value),
            "data": lambda: link.sendData(address, block),
        }
        result = exchange(args, pytavik, link, calls[args.kind], hints)
        if result == pytavik.RS485.BUSY:
            return Outcome("BUSY", "BUSY", EXIT_BUSY)
        if result == pytavik.RS485.DONE:
            return Outcome("DONE", "DONE")
        raise Failure(EXIT_EXCHANGE, "EER", "unexpected result code %r" % (result,))

    return session(args, work)
