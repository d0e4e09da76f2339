"""``pytavik shell``: an interactive Python console on an open bus.

The console has ``pytavik`` imported and ``x``, a ``pytavik.RS485`` open on
``--port`` with the options every bus subcommand takes; readline gives it
line editing, completion (Tab) and a history kept in ~/.pytavik_history.
The port is closed when the console ends (Ctrl-D, ``exit()``).
"""

from __future__ import annotations

import argparse
import code
import os
import sys
from typing import Any, Dict

from . import arguments as a
from .session import EXIT_OK, EXIT_STATUS_SEE, Failure, open_link, report_failure

HISTORY = os.path.join(os.path.expanduser("~"), ".pytavik_history")
HISTORY_LENGTH = 1000


def arguments(p: argparse.ArgumentParser) -> None:
    a.describe_parser(
        p, "An interactive Python console with pytavik imported and x, a pytavik.RS485 open on the "
           "port with the options below: try x.askByte(1, 0x10), help(x) or Tab to complete. "
           "Ctrl-D or exit() ends it and closes the port.",
        a.epilog(EXIT_STATUS_SEE))
    a.add_bus_options(p)
    a.add_stream_tags(p)


def _readline(namespace: Dict[str, Any]) -> None:
    """Line editing, completion over the console's names and a history file."""
    try:
        import readline
        import rlcompleter
    except ImportError:    # a Python without readline: the console works all the same
        return
    readline.set_completer(rlcompleter.Completer(namespace).complete)
    readline.parse_and_bind("tab: complete")
    try:
        readline.read_history_file(HISTORY)
    except Exception:   # none yet; or (PyPy) a terminal its line editor cannot drive
        pass
    readline.set_history_length(HISTORY_LENGTH)

    def save() -> None:
        try:
            readline.write_history_file(HISTORY)
        except Exception:
            pass

    import atexit
    atexit.register(save)


class Console(code.InteractiveConsole):
    """The console; a line editor that cannot drive the terminal (PyPy's on
    TERM=dumb, say) gives way to plain lines instead of ending the session."""

    plain = False

    def raw_input(self, prompt: str = "") -> str:
        if not self.plain:
            try:
                return input(prompt)
            except (EOFError, KeyboardInterrupt):
                raise
            except Exception as e:
                self.plain = True
                self.write("(no line editing on this terminal: %s)\n" % " ".join(str(e).split()))
        sys.stdout.write(prompt)
        sys.stdout.flush()
        line = sys.stdin.readline()
        if not line:
            raise EOFError
        return line.rstrip("\n")


def run(args: argparse.Namespace) -> int:
    import pytavik

    a.apply_defaults(args)
    try:
        x = open_link(args, pytavik)
    except Failure as f:
        return report_failure(f, False)
    namespace: Dict[str, Any] = {"pytavik": pytavik, "x": x, "__name__": "__console__"}
    try:
        if sys.stdin.isatty():
            _readline(namespace)
        banner = ("pytavik %s shell on %s at %d kbit/s: x = %r\n"
                  "Try x.askByte(1, 0x10) or help(x); Tab completes, Ctrl-D or exit() ends and closes the port."
                  % (getattr(pytavik, "__version__", "?"), args.port, args.rate, x))
        console = Console(namespace)
        try:
            console.interact(banner=banner, exitmsg="")
        except SystemExit:      # exit() or quit() in the console
            pass
    finally:
        x.close()
    return EXIT_OK
