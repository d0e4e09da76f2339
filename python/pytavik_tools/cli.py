"""The ``pytavik`` command line: its parser and ``main()``.

Each subcommand is one :class:`Subcommand` entry in :data:`SUBCOMMANDS`: its
name, a one-line help, a function that adds its arguments to an
``argparse`` parser, and a function that runs it and returns the exit
status.  A subcommand's code lives in its own module, ``cmd_NAME.py``, with
``arguments(parser)`` and ``run(args)`` (the demo's in :mod:`.demo`); adding
a subcommand means adding that module and one entry here.  The bus
subcommands share their options and their reporting through
:mod:`.arguments` and :mod:`.commands`.

No subcommand imports the ``pytavik`` extension before it runs.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Callable, List, NamedTuple, Optional

from . import (__version__, cmd_ask, cmd_emulate, cmd_raw, cmd_scan, cmd_send, cmd_stream, commands,
               demo)


class Subcommand(NamedTuple):
    name: str
    help: str
    arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]
    description: str = ""


SUBCOMMANDS: List[Subcommand] = [
    Subcommand("emulate", "serve an emulated bus of devices on a pseudo-terminal",
               cmd_emulate.arguments, cmd_emulate.run, cmd_emulate.DESCRIPTION),
    Subcommand("ask", "ask a device for a byte, word, long or data block",
               cmd_ask.arguments, cmd_ask.run),
    Subcommand("send", "send a device a command (simple, byte, word) or a data block",
               cmd_send.arguments, cmd_send.run),
    Subcommand("raw", "send a request built whole and print the reply data",
               cmd_raw.arguments, cmd_raw.run),
    Subcommand("scan", "list the addresses where a device answers",
               cmd_scan.arguments, cmd_scan.run),
    Subcommand("stream", "read, watch and record a device's stream of sample frames",
               cmd_stream.arguments, cmd_stream.run),
    Subcommand("demo", "a guided session with pytavik.RS485 against the emulated bus",
               demo.arguments, demo.run),
]


class _Parser(argparse.ArgumentParser):
    """Reports a wrong argument on one line: no usage block, exit status 2."""

    def error(self, message: str) -> None:  # type: ignore[override]
        message = " ".join(str(message).split())
        self.exit(2, "%s: error: %s (see '%s --help')\n" % (self.prog, message, self.prog))


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="pytavik", description="Tools for devices on a pytavik RS-485 bus.",
                     epilog="Every command has its own --help.\n\n" + commands.EXIT_STATUS_HELP,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for cmd in SUBCOMMANDS:
        p = sub.add_parser(cmd.name, help=cmd.help, description=cmd.description or cmd.help)
        cmd.arguments(p)
        p.set_defaults(_run=cmd.run)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args._run(args)
    except KeyboardInterrupt:
        return commands.EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of our output has gone (``pytavik scan | head -1``):
        # stop quietly, and keep the interpreter's final flush from failing.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 141
