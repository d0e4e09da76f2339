"""What the bus subcommands share: one session on the port and its outcome.

A bus subcommand (ask, send, raw, scan, stream) opens the port through the
public face of the ``pytavik`` extension (``pytavik.RS485``, its exceptions
and ``pytavik.signals``), imported only when the subcommand runs, and makes
its calls.  Results go to standard output, plainly or as one JSON document
(``--json``); failures become one line on standard error and an exit status
per class of failure (:data:`EXIT_STATUS_HELP`).  What a failure says comes
from the exceptions' attributes (a signal's ``code`` and ``message``, a
system error's ``errno`` and ``filename``) and the module's signal table.
"""

from __future__ import annotations

import argparse
import errno
import json
import sys
from typing import Any, Callable, Dict, NamedTuple, TYPE_CHECKING, Tuple

from .. import rates
from . import arguments

if TYPE_CHECKING:
    from pytavik import RS485

# Exit statuses, one per class of outcome.
EXIT_OK = 0
EXIT_OUTPUT = 1       # standard output cannot be written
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
  1    standard output cannot be written (a full disk, a closed stdout);
       or an unexpected failure (a bug; Python prints a traceback)
  2    wrong arguments (also an unsupported --rate, a --timeout out of
       range, a --port URL without its port), or a request too long for
       the link
  3    BUSY: the device can't execute the command now ("BUSY" on stdout)
  4    the device answered a signal in place of the data or acknowledgement
       asked for: ACN (no such command), NOD (data not ready), ACK/ACY/ACW
  5    no response, DSC: no device at that address (scan: none answered)
  6    exchange error: a broken or unexpected reply (NAK, COL, UND, EER)
  7    port error: the port can't be opened or used, another program
       has claimed it, or its driver has no --low-latency mode
  130  interrupted (Ctrl-C)"""

# Where a subcommand's help points for the table above (shown once, on pytavik --help).
EXIT_STATUS_SEE = "exit status: see 'pytavik --help'."

# The answers a device gives in place of data, by abbreviation; the other
# signals are failures of the exchange itself.
DEVICE_ANSWERS = frozenset({"ACK", "NOD", "ACN", "ACY", "ACW"})


def signal_row(pytavik: Any, code: Any) -> Tuple[str, str]:
    """(abbreviation, meaning) of a signal code; EER's for a code the table lacks."""
    from .. import codes   # the extension is loaded by now

    row: Tuple[str, str] = pytavik.signals.get(code) or pytavik.signals[codes.EER]
    return row


def signal_status(pytavik: Any, code: int) -> int:
    """The exit status of a signal, by its code."""
    abbreviation = signal_row(pytavik, code)[0]
    if abbreviation == "DSC":
        return EXIT_SILENT
    if abbreviation in DEVICE_ANSWERS:
        return EXIT_SIGNAL
    return EXIT_EXCHANGE


# ------------------------------------------------------------ failures

class Failure(Exception):
    """A failure to report: exit status, code for JSON, message, optional hint.

    ``signal``: the code is a signal's abbreviation, which the line shows
    ahead of the message (``ACN: This command does not exist``)."""

    def __init__(self, status: int, code: str, message: str, hint: str = "", signal: bool = False):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.hint = hint
        self.signal = signal

    def line(self) -> str:
        text = "%s: %s" % (self.code, self.message) if self.signal else self.message
        return text + (" (%s)" % self.hint if self.hint else "")


# Hints to a signal's line, by the signal's abbreviation.
Hints = Dict[str, str]


def signal_failure(pytavik: Any, code: int, hints: Hints, message: str = "") -> Failure:
    """The failure of a signal: its abbreviation, its meaning (or ``message``), its status."""
    abbreviation, meaning = signal_row(pytavik, code)
    return Failure(signal_status(pytavik, code), abbreviation, message or meaning, hints.get(abbreviation, ""),
                   signal=True)


def port_failure(args: argparse.Namespace, pytavik: Any, error: BaseException) -> Failure:
    """The port failed while in use."""
    path = getattr(error, "filename", None) or args.port
    # A terminal gone answers end of file or EIO, whichever call meets it
    # first: end of file is the link's disconnection that carries no errno
    # (on a network line that one is the server's, said in its own words).
    end_of_file = (isinstance(error, pytavik.ErrDisconnected) and error.errno is None
                   and not is_network(args.port))
    if end_of_file or getattr(error, "errno", None) == errno.EIO:
        return Failure(EXIT_PORT, "PORT", "%s: the line hung up (%s)" % (path, error),
                       "the adapter was unplugged or the emulator stopped: check it and run the command again")
    return Failure(EXIT_PORT, "PORT", "%s: %s" % (path, error))


def note(text: str) -> None:
    """A note on stderr that changes nothing in the outcome."""
    print("pytavik: note: " + text, file=sys.stderr, flush=True)


def report_failure(failure: Failure, as_json: bool) -> int:
    """The JSON error object on stdout (with --json), the line on stderr; the exit status."""
    if as_json:
        print(json.dumps({"error": failure.code, "message": failure.message}), flush=True)
    print("pytavik: " + failure.line(), file=sys.stderr, flush=True)
    return failure.status


# ------------------------------------------------------------ the session

# The URL schemes of a bus behind a serial device server.
NETWORK_SCHEMES = ("socket://", "rfc2217://")


def is_network(port: str) -> bool:
    """Whether ``--port`` names a serial device server rather than a device."""
    return port.startswith(NETWORK_SCHEMES)


def open_link(args: argparse.Namespace, pytavik: Any) -> RS485:
    """``pytavik.RS485`` on ``--port`` at ``--rate`` with the link's options, or a Failure."""
    port, rate = args.port, args.rate
    used = rates.rate_used(rate)
    if used and rate not in arguments.RATES:
        note("--rate %d is taken as %g kbit/s (%d bit/s), the nearest of the four rates: "
             "115, 230, 460 or 921" % (rate, used / 1000, used))
    options: Dict[str, Any] = {"echo": args.echo}
    if not is_network(port):
        options["exclusive"] = not args.shared   # a network line has no claim
    if args.match_reply:   # left out otherwise: the link's own default
        options["matchReply"] = True
    if getattr(args, "stream_tags", None) is not None:
        options["streamTags"] = set(args.stream_tags)
    if args.timeout is not None:
        options["timeout"] = args.timeout / 1000
    try:
        link: RS485 = pytavik.RS485(port, rate, **options)
    except pytavik.ErrFatal as e:
        if e.errno == errno.EWOULDBLOCK:   # another program holds the port's claim
            raise Failure(EXIT_PORT, "PORT", "cannot open %s: it is in use: another program holds it "
                                             "exclusively" % port, "--shared opens it without a claim") from None
        # The link refuses a rate that rounds to none of the four with the
        # one failure of an opening that carries no errno.
        # The line keeps the link's words, capital U included: scripts match them.
        if e.errno is None and not isinstance(e, pytavik.ErrDisconnected) and not used:
            raise Failure(EXIT_USAGE, "USAGE", "--rate %d: Unsupported exchange rate: it is none of the "
                                               "four rates after rounding" % rate,
                          "use --rate 115, 230, 460 or 921 (kbit/s), or 115200, 230400, 460800 or 921600 "
                          "(bit/s)") from None
        # The link's own words for a name lookup that ran out of time.
        if e.errno == errno.ETIMEDOUT and str(e).startswith("Cannot resolve "):
            raise Failure(EXIT_PORT, "PORT", "cannot open %s: %s" % (port, e),
                          "no name server answered in time: check the machine's resolver "
                          "(/etc/resolv.conf), or name the server by its address") from None
        if e.errno == errno.ENOENT and not getattr(args, "port_given", True):
            raise Failure(EXIT_PORT, "PORT", "cannot open %s: %s" % (port, e),
                          "no --port given and $%s unset: name the bus's serial device with --port PATH "
                          "or %s=PATH; ls /dev/serial/by-id lists the adapters, and pytavik emulate "
                          "serves a bus to try" % (arguments.PORT_VARIABLE, arguments.PORT_VARIABLE)) from None
        raise Failure(EXIT_PORT, "PORT", "cannot open %s: %s" % (port, e)) from None
    except (ValueError, TypeError) as e:
        # Nothing was opened: the port's name is wrong (a URL without its
        # port, say), and the link's message names it already.
        raise Failure(EXIT_USAGE, "USAGE", _named(args, str(e))) from None
    except RuntimeError as e:
        raise Failure(EXIT_PORT, "PORT", "cannot open %s: %s" % (port, e)) from None
    if args.low_latency:
        # Set apart from the opening, so that a failure here is this option's.
        try:
            link.lowLatency = True
        except ValueError as e:   # a network line
            link.close()
            raise Failure(EXIT_USAGE, "USAGE", "--low-latency: %s" % e) from None
        except pytavik.ErrFatal as e:
            link.close()
            hint = "the driver has no low-latency mode" if e.errno in (errno.ENOTTY, errno.EINVAL) else ""
            raise Failure(EXIT_PORT, "PORT", "cannot set --low-latency on %s: %s" % (port, e), hint) from None
    return link


def _named(args: argparse.Namespace, message: str) -> str:
    """A refusal of the port's name, said with where the name came from
    (``--port`` or ``$PYTAVIK_PORT``), the name once."""
    where = "--port" if getattr(args, "port_given", True) else "$" + arguments.PORT_VARIABLE
    if not message.startswith(args.port + ":"):
        message = "%s: %s" % (args.port, message)
    return "%s %s" % (where, message)


def traced(args: argparse.Namespace, link: RS485, call: Callable[[], Any]) -> Any:
    """``call()``, an exchange on ``link``; with ``--trace``, the link's trace
    of it on stderr afterwards, also when it failed.  A request refused
    before it was sent (too long, say) leaves no trace to print."""
    if not args.trace:
        return call()
    sent = link.sentCount
    refused = False
    try:
        return call()
    except (ValueError, TypeError):
        refused = link.sentCount == sent
        raise
    finally:
        if not refused:
            print("pytavik: trace: " + link.trace, file=sys.stderr, flush=True)


def checked(args: argparse.Namespace, pytavik: Any, call: Callable[[], Any], hints: Hints) -> Any:
    """Run a call on the link, turning its exceptions into Failures."""
    try:
        return call()
    except pytavik.ErrSignal as e:
        raise signal_failure(pytavik, e.code, hints, e.message) from None
    except (pytavik.ErrFatal, pytavik.ErrDriver) as e:
        raise port_failure(args, pytavik, e) from None
    except (ValueError, TypeError) as e:
        raise Failure(EXIT_USAGE, "USAGE", str(e)) from None
    except RuntimeError as e:
        raise port_failure(args, pytavik, e) from None


# What a reply too short to hold data is, for the command line.
SHORT_REPLY = "a broken reply: the device's frame is too short to hold data"


def exchange(args: argparse.Namespace, pytavik: Any, link: RS485, call: Callable[[], Any],
             hints: Hints) -> Any:
    """Run one exchange on the link (``--trace`` shows it), turning its exceptions into Failures."""
    sent = link.sentCount

    def on_line() -> Any:
        try:
            return traced(args, link, call)
        except ValueError:
            # A request that is wrong is refused before anything is sent; a
            # ValueError once it went out is about the reply: one that passes
            # its CRC test but is too short to hold data.
            if link.sentCount == sent:
                raise
            raise Failure(EXIT_EXCHANGE, "EER", SHORT_REPLY, signal=True) from None

    return checked(args, pytavik, on_line, hints)


class Outcome(NamedTuple):
    json_value: Any      # what {"result": ...} holds
    text: str            # the plain output line
    status: int = EXIT_OK


def session(args: argparse.Namespace, work: Callable[[Any, Any], Outcome]) -> int:
    """Open the port, run ``work(pytavik, link)``, close the port, and print
    the outcome or the failure."""
    import pytavik

    as_json = getattr(args, "json", False)
    try:
        link = open_link(args, pytavik)
        try:
            outcome = work(pytavik, link)
        finally:
            link.close()   # the port's settings come back now, under PyPy too
    except Failure as f:
        return report_failure(f, as_json)
    if as_json:
        print(json.dumps({"result": outcome.json_value}), flush=True)
    else:
        print(outcome.text, flush=True)
    return outcome.status
