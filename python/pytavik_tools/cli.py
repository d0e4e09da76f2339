"""The ``pytavik`` command line.

Each subcommand is one :class:`Subcommand` entry in :data:`SUBCOMMANDS`: its
name, a one-line help, a function that adds its arguments to an
``argparse`` parser, and a function that runs it and returns the exit
status.  Adding a subcommand means adding an entry.

``emulate`` is here; the bus subcommands (ask, send, raw, scan) are in
:mod:`.commands`, ``stream`` in :mod:`.cmd_stream` and ``demo`` in
:mod:`.demo`.  None of them imports the
``pytavik`` extension before it runs, and ``emulate`` never does.
"""

from __future__ import annotations

import argparse
import gc
import os
import signal
import sys
from typing import Callable, List, NamedTuple, Optional

from . import __version__, cmd_stream, commands, demo


class Subcommand(NamedTuple):
    name: str
    help: str
    arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]
    description: str = ""


def _error(prog: str, message: str) -> None:
    print("%s: error: %s" % (prog, " ".join(str(message).split("\n"))), file=sys.stderr)


# ------------------------------------------------------------------ emulate

def _emulate_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--config", metavar="FILE",
                   help="bus description (JSON with # or // comment lines); default: the sample bus")
    p.add_argument("--link", metavar="PATH",
                   help="keep a symbolic link to the terminal at PATH while running")
    p.add_argument("--record", metavar="FILE",
                   help="append every request frame received to FILE, one hex line per frame")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="log every request and its answer on stderr")


def _steady_interpreter() -> None:
    """Under PyPy, switch the JIT off for the emulator.

    While it warms up, the JIT pauses the loop for several milliseconds at a
    time, long enough to miss the host's 10 ms reply window; interpreted, the
    loop answers within a fraction of a millisecond every time.
    """
    try:
        import pypyjit  # type: ignore
    except ImportError:
        return
    pypyjit.set_param("off")


def _settle_heap() -> None:
    """Collect start-up garbage before serving.

    Otherwise the first collection during service has to move everything
    that start-up allocated (under PyPy a pause of over 10 ms, longer than
    the host waits for a reply).
    """
    gc.collect()
    if hasattr(gc, "freeze"):
        gc.freeze()


def _emulate(args: argparse.Namespace) -> int:
    from . import config, emulator

    prog = "pytavik emulate"
    _steady_interpreter()
    try:
        bus = config.load(args.config)
    except config.ConfigError as e:
        _error(prog, e)
        return 2

    def log(text: str) -> None:
        print("pytavik emulate: " + text, file=sys.stderr, flush=True)

    server = emulator.Server(bus, record=args.record, link=args.link, log=log if args.verbose else None)
    stop_signals = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    for sig in stop_signals:
        signal.signal(sig, server.stop)
    try:
        try:
            path = server.open()
        except OSError as e:
            _error(prog, "%s%s" % (e.strerror or e, ": " + e.filename if e.filename else ""))
            return 2
        signal.set_wakeup_fd(server.wakeup_fd())
        _settle_heap()
        try:
            print(path, flush=True)
        except BrokenPipeError:
            pass
        server.serve()
        if server.hung_up:
            log("hang-up fault: terminal closed, exiting")
        return 0
    finally:
        # Winding down (after a hang-up fault, say), a stop signal must not
        # kill the process halfway, not even once the interpreter has put the
        # default handlers back on its way out: keep them pending instead.
        signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
        signal.set_wakeup_fd(-1)
        server.close()


SUBCOMMANDS: List[Subcommand] = [
    Subcommand("emulate", "serve an emulated bus of devices on a pseudo-terminal",
               _emulate_arguments, _emulate,
               "Open a pseudo-terminal, print its path on the first line of stdout and answer "
               "requests as the configured devices would, until SIGINT or SIGTERM."),
    Subcommand("ask", "ask a device for a byte, word, long or data block",
               commands.ask_arguments, commands.ask),
    Subcommand("send", "send a device a command (simple, byte, word) or a data block",
               commands.send_arguments, commands.send),
    Subcommand("raw", "send a request built whole and print the reply data",
               commands.raw_arguments, commands.raw),
    Subcommand("scan", "list the addresses where a device answers",
               commands.scan_arguments, commands.scan),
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
