"""What the bus subcommands share: one session on the port and its outcome.

A bus subcommand (ask, send, raw, scan, ...) opens the port through the
public face of the ``pytavik`` extension (``pytavik.RS485`` and its
exceptions), imported only when the subcommand runs, and makes its calls.
Results go to standard output, plainly or as one JSON document
(``--json``); failures become one line on standard error and an exit status
per class of failure (:data:`EXIT_STATUS_HELP`).
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any, Callable, Dict, NamedTuple

from . import wire

# Exit statuses, one per class of outcome.
EXIT_OK = 0
EXIT_BUG = 1          # an unexpected failure: Python prints its traceback
EXIT_USAGE = 2        # wrong arguments (argparse uses 2 as well)
EXIT_BUSY = 3         # a command answered BUSY
EXIT_SIGNAL = 4       # the device answered a signal in place of what was asked for
EXIT_SILENT = 5       # no response (DSC); a scan that found nobody
EXIT_EXCHANGE = 6     # a broken or unexpected reply
EXIT_PORT = 7         # the port cannot be opened or used
EXIT_INTERRUPTED = 130

EXIT_STATUS_HELP = """\
exit status:
  0    success: the value, DONE, or (scan) at least one device found
  1    unexpected failure (a bug; Python prints a traceback)
  2    wrong arguments, or a request too long for the link
  3    BUSY: the device can't execute the command now ("BUSY" on stdout)
  4    the device answered a signal in place of the data or acknowledgement
       asked for: ACN (no such command), NOD (data not ready), ACK/ACY/ACW
  5    no response, DSC: no device at that address (scan: none answered)
  6    exchange error: a broken or unexpected reply (NAK, COL, UND, EER)
  7    port error: the port can't be opened or used
  130  interrupted (Ctrl-C)"""

# Where a subcommand's help points for the table above (shown once, on pytavik --help).
EXIT_STATUS_SEE = "exit status: see 'pytavik --help'."

# What each signal means, by the abbreviation that pytavik.ErrSignal carries.
MESSAGES: Dict[str, str] = {
    "ACK": "Successful data transmission",
    "NOD": "Required data are not ready",
    "ACN": "This command does not exist",
    "ACY": "Acknowledgement of existing command",
    "ACW": "Command can't be executed now",
    "DSC": "Module doesn't respond",
    "NAK": "Broken packet was received",
    "COL": "Transmission error or packets collision",
    "UND": "Unexpected data instead of signal",
    "EER": "General exchange error",
}

# Answers a device gives in place of data; the rest are failures of the exchange.
DEVICE_ANSWERS = ("ACK", "NOD", "ACN", "ACY", "ACW")


def describe(abbreviation: str) -> str:
    """``"ACN: This command does not exist"``; unknown texts as they are."""
    message = MESSAGES.get(abbreviation)
    return "%s: %s" % (abbreviation, message) if message else abbreviation


def signal_status(abbreviation: str) -> int:
    if abbreviation == "DSC":
        return EXIT_SILENT
    if abbreviation in DEVICE_ANSWERS:
        return EXIT_SIGNAL
    return EXIT_EXCHANGE


def hex_text(data: bytes) -> str:
    return wire.hexline(data)


# ------------------------------------------------------------ failures

class Failure(Exception):
    """A failure to report: exit status, code for JSON, message, optional hint."""

    def __init__(self, status: int, code: str, message: str, hint: str = ""):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.hint = hint

    def line(self) -> str:
        if self.code in MESSAGES:
            text = "%s: %s" % (self.code, self.message)
        else:
            text = self.message
        return text + (" (%s)" % self.hint if self.hint else "")


Hints = Dict[str, str]


def signal_failure(text: str, hints: Hints) -> Failure:
    code = text if text in MESSAGES else "EER"
    message = MESSAGES.get(text, text)
    return Failure(signal_status(code), code, message, hints.get(code, ""))


def port_failure(args: argparse.Namespace, error: BaseException) -> Failure:
    """The port failed while in use."""
    return Failure(EXIT_PORT, "PORT", "%s: %s" % (args.port, error))


def report_failure(failure: Failure, as_json: bool) -> int:
    """The JSON error object on stdout (with --json), the line on stderr; the exit status."""
    if as_json:
        print(json.dumps({"error": failure.code, "message": failure.message}), flush=True)
    print("pytavik: " + failure.line(), file=sys.stderr, flush=True)
    return failure.status


# ------------------------------------------------------------ the session

def open_link(args: argparse.Namespace, pytavik: Any) -> Any:
    """``pytavik.RS485`` on ``--port`` at ``--rate``, or a Failure."""
    port, rate = args.port, args.rate
    try:
        return pytavik.RS485(port, rate)
    except pytavik.ErrFatal as e:
        if str(e) == "Unsupported exchange rate":
            raise Failure(EXIT_USAGE, "USAGE", "--rate %d: Unsupported exchange rate" % rate,
                          "use 115, 230, 460 or 921 kbit/s") from None
        raise Failure(EXIT_PORT, "PORT", "cannot open %s: %s" % (port, e)) from None
    except (RuntimeError, ValueError, TypeError) as e:
        raise Failure(EXIT_PORT, "PORT", "cannot open %s: %s" % (port, e)) from None


def exchange(args: argparse.Namespace, pytavik: Any, call: Callable[[], Any], hints: Hints) -> Any:
    """Run one call on the link, turning its exceptions into Failures."""
    try:
        return call()
    except pytavik.ErrSignal as e:
        raise signal_failure(str(e), hints) from None
    except (pytavik.ErrFatal, pytavik.ErrDriver) as e:
        raise port_failure(args, e) from None
    except (ValueError, TypeError) as e:
        raise Failure(EXIT_USAGE, "USAGE", str(e)) from None
    except RuntimeError as e:
        raise port_failure(args, e) from None


class Outcome(NamedTuple):
    json_value: Any      # what {"result": ...} holds
    text: str            # the plain output line
    status: int = EXIT_OK


def session(args: argparse.Namespace, work: Callable[[Any, Any], Outcome]) -> int:
    """Open the port, run ``work(pytavik, link)`` and print its outcome or failure."""
    import pytavik

    as_json = getattr(args, "json", False)
    try:
        link = open_link(args, pytavik)
        outcome = work(pytavik, link)
    except Failure as f:
        return report_failure(f, as_json)
    if as_json:
        print(json.dumps({"result": outcome.json_value}), flush=True)
    else:
        print(outcome.text, flush=True)
    return outcome.status
