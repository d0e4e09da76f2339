"""The ``pytavik`` command line: its parser and how a run ends.

Each subcommand is one :class:`Subcommand` entry in :data:`SUBCOMMANDS`: its
name and a one-line help.  Its code is in the module ``cmd_NAME.py``, with
``arguments(parser)`` (adds its arguments to an ``argparse`` parser),
``run(args)`` (runs it and returns the exit status) and, if it has one, a
longer ``DESCRIPTION``; adding a subcommand means adding that module and one
entry here.  The bus subcommands share their options and their reporting
through :mod:`.arguments` and :mod:`.session`.

A run imports the module of its own subcommand only: the others' (the
emulator, the monitor, the interactive console...) would make every start
slower, which scripts that call ``pytavik`` in a loop feel.  No subcommand
imports the ``pytavik`` extension before it runs.

Whatever a subcommand prints goes through :class:`Output`: when standard
output cannot take it (a full disk, a closed stdout) the run ends with one
line on stderr and status 1; when its reader has gone (``| head -1``) the
run ends quietly with status 141.
"""

from __future__ import annotations

import argparse
import difflib
import errno
import importlib
import os
import sys
from types import ModuleType
from typing import Any, List, NamedTuple, Optional, Sequence

from . import session


class Subcommand(NamedTuple):
    name: str
    help: str

    def code(self) -> ModuleType:
        """Its module, ``cmd_NAME`` of this package."""
        return importlib.import_module(".cmd_" + self.name, __package__)


SUBCOMMANDS: List[Subcommand] = [
    Subcommand("emulate", "serve an emulated bus of devices on a pseudo-terminal"),
    Subcommand("ask", "ask a device for a byte, word, long or data block"),
    Subcommand("send", "send a device a command (simple, byte, word) or a data block"),
    Subcommand("raw", "send a request built whole and print the reply data"),
    Subcommand("scan", "list the addresses where a device answers"),
    Subcommand("stream", "read, watch and record a device's stream of sample frames"),
    Subcommand("monitor", "watch the bus: every frame with its meaning and timing, then a summary"),
    Subcommand("poll", "read named points on a schedule into SQLite, CSV, Prometheus or MQTT"),
    Subcommand("plot", "draw a stream recording or a poll database as a PNG or SVG chart"),
    Subcommand("ports", "list the serial ports of this machine and their stable links"),
    Subcommand("shell", "an interactive Python console with x, a pytavik.RS485 open on the port"),
    Subcommand("demo", "a guided session with pytavik.RS485 against the emulated bus"),
    Subcommand("completion", "print the bash or zsh completion script of pytavik"),
]


class _Parser(argparse.ArgumentParser):
    """Reports a wrong argument on one line: no usage block, exit status 2."""

    def error(self, message: str) -> None:  # type: ignore[override]
        message = " ".join(str(message).split())
        self.exit(2, "%s: error: %s (see '%s --help')\n" % (self.prog, message, self.prog))

    def _check_value(self, action: argparse.Action, value: Any) -> None:
        """As argparse's, and a word close to one of the choices (a
        subcommand's name mistyped) gets a suggestion: did you mean 'scan'?"""
        choices = action.choices
        if choices is not None and isinstance(value, str) and value not in choices:
            names = [c for c in choices if isinstance(c, str)]
            close = difflib.get_close_matches(value, names, n=1)
            if close:
                raise argparse.ArgumentError(action, "invalid choice: %r, did you mean %r? (choose from %s)"
                                             % (value, close[0], ", ".join(map(repr, choices))))
        super()._check_value(action, value)

    def parse_args(self, args=None, namespace=None):  # type: ignore[no-untyped-def]
        """As argparse's, but an argument no parser took is reported by the
        page it was given to (``pytavik ports --bogus``: see 'pytavik ports
        --help'), not by the top level."""
        parsed, extras = self.parse_known_args(args, namespace)
        if extras:
            _page(self, parsed).error("unrecognized arguments: %s" % " ".join(extras))
        return parsed


def _page(parser: argparse.ArgumentParser, parsed: argparse.Namespace) -> argparse.ArgumentParser:
    """The innermost parser that the parsed command line went through."""
    while True:
        chosen = None
        for action in parser._actions:
            if isinstance(action, argparse._SubParsersAction):
                name = getattr(parsed, action.dest, None) if action.dest != argparse.SUPPRESS else None
                chosen = action.choices.get(name) if isinstance(name, str) else None
        if chosen is None:
            return parser
        parser = chosen


def build_parser(argv: Optional[Sequence[str]] = None) -> argparse.ArgumentParser:
    """The whole parser; given the command line it is for, only the page of
    the subcommand it names takes its arguments (and imports its module)."""
    parser = _Parser(prog="pytavik", description="Tools for devices on a pytavik RS-485 bus.",
                     epilog="Every command has its own --help.\n\n" + session.EXIT_STATUS_HELP,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action=_Version, help="show program's version number and exit")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    # The top level has no option that takes a value: the first word that
    # is not an option names the subcommand.
    named = next((a for a in argv if not a.startswith("-")), None) if argv is not None else None
    for cmd in SUBCOMMANDS:
        if argv is not None and cmd.name != named:
            sub.add_parser(cmd.name, help=cmd.help)     # listed in the help; never parses
            continue
        code = cmd.code()
        p = sub.add_parser(cmd.name, help=cmd.help, description=getattr(code, "DESCRIPTION", "") or cmd.help)
        code.arguments(p)
        p.set_defaults(_run=code.run)
    return parser


class _Version(argparse.Action):
    """``--version``, which looks the version up only when asked."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS,
                 default: str = argparse.SUPPRESS, help: Optional[str] = None):
        super().__init__(option_strings=option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: Optional[str] = None) -> None:
        print("%s %s" % (parser.prog, version()))     # on stdout, as argparse's own
        parser.exit()


def version() -> str:
    """The installed distribution's version ("unknown" in a source tree)."""
    try:
        from importlib.metadata import version as installed

        return installed("pytavik")
    except Exception:  # not installed: run from a source tree
        return "unknown"


class OutputError(Exception):
    """Standard output cannot be written (not a reader gone: that is BrokenPipeError)."""

    def __init__(self, error: OSError):
        super().__init__(error.strerror or str(error))
        self.errno = error.errno


class Output:
    """Standard output as the subcommands see it: a write or flush that
    fails raises :class:`OutputError` (BrokenPipeError passes as it is).
    ``stream`` None stands for a standard output that is closed."""

    def __init__(self, stream: Any):
        self.stream = stream

    def write(self, text: str) -> int:
        if self.stream is None:
            raise OutputError(OSError(errno.EBADF, "standard output is closed"))
        try:
            written: int = self.stream.write(text)
            return written
        except BrokenPipeError:
            raise
        except OSError as e:
            raise OutputError(e) from None

    def flush(self) -> None:
        if self.stream is None:
            return
        try:
            self.stream.flush()
        except BrokenPipeError:
            raise
        except OSError as e:
            raise OutputError(e) from None

    def __getattr__(self, name: str) -> Any:
        if self.stream is None:
            raise AttributeError(name)
        return getattr(self.stream, name)


def _quiet_stdout() -> None:
    """Point descriptor 1 at the null device, so that the interpreter's final
    flush of what could not be written neither fails nor complains."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    try:
        if devnull != 1:
            os.dup2(devnull, 1)
    finally:
        if devnull != 1:
            os.close(devnull)


def run(argv: Optional[List[str]] = None) -> int:
    """Parse ``argv`` and run the subcommand; the exit status."""
    real = sys.stdout
    sys.stdout = Output(real)
    try:
        argv = sys.argv[1:] if argv is None else argv
        parser = build_parser(argv)
        args = parser.parse_args(argv)
        if getattr(args, "_run", None) is None:
            # Bare ``pytavik``: its help, as ``pytavik --help`` prints it.
            parser.print_help()
            sys.stdout.flush()
            return session.EXIT_USAGE
        status: int = args._run(args)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader of our output has gone (``pytavik scan | head -1``):
        # stop quietly, and keep the interpreter's final flush from failing.
        _quiet_stdout()
        return 141
    except OutputError as e:
        _quiet_stdout()
        print("pytavik: cannot write to standard output: %s" % e, file=sys.stderr, flush=True)
        return session.EXIT_OUTPUT
    finally:
        sys.stdout = real
