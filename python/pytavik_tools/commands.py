"""The bus subcommands of the ``pytavik`` command line: ask, send, raw, scan.

Each talks to real devices through the public face of the ``pytavik``
extension (``pytavik.RS485`` and its exceptions), imported only when a
subcommand runs.  Results go to standard output, plainly or as one JSON
document (``--json``); failures become one line on standard error and an
exit status per class of failure (:data:`EXIT_STATUS_HELP`).
"""

from __future__ import annotations

import argparse
import json
import re
import sys
import textwrap
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, TextIO, Tuple

from . import wire

DEFAULT_PORT = "/dev/ttyUSB0"
DEFAULT_RATE = 115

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

NUMBERS_HELP = """\
numbers are decimal or 0x hex: ADDRESS and COMMAND 0..255; a byte VALUE
0..255 or -128..127, a word VALUE 0..65535 or -32768..32767 (a negative value
is sent as its two's complement; write it in decimal)."""

HEX_HELP = """\
HEX data: pairs of hex digits, in one argument or several, optionally
separated by blanks or colons and with a 0x prefix: "aa bb", aabb, aa:bb,
0xaabb and aa bb (two arguments) are the same."""

JSON_HELP = """\
with --json, stdout holds one JSON object: {"result": VALUE} where VALUE is a
number, a hex string ("aabb") or "DONE"/"BUSY"; on failure {"error": CODE,
"message": TEXT} with CODE a signal (ACN, DSC, ...), "PORT" or "USAGE", while
stderr still gets the one-line message. Argument errors are never JSON."""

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


# ------------------------------------------------------------ argument types

_NUMBER = re.compile(r"[+-]?(0[xX][0-9a-fA-F]+|[0-9]+)\Z")


def parse_number(text: str, low: int, high: int, *alternative: Tuple[int, int]) -> int:
    """An integer in decimal or 0x hex within [low, high] or an alternative range."""
    text = text.strip()
    if not _NUMBER.match(text):
        raise argparse.ArgumentTypeError("%r is not a number (decimal or 0x hex)" % text)
    value = int(text, 0) if text.lstrip("+-")[:2].lower() == "0x" else int(text, 10)
    ranges = ((low, high),) + alternative
    if not any(lo <= value <= hi for lo, hi in ranges):
        raise argparse.ArgumentTypeError(
            "%s is out of range %s" % (text, " or ".join("%d..%d" % r for r in ranges)))
    return value


def _number_type(name: str, *ranges: Tuple[int, int]) -> Callable[[str], int]:
    def convert(text: str) -> int:
        return parse_number(text, ranges[0][0], ranges[0][1], *ranges[1:])
    convert.__name__ = name  # argparse names the type in its messages
    return convert


address_type = _number_type("address", (0, 255))
command_type = _number_type("command id", (0, 255))
byte_type = _number_type("byte", (0, 255), (-128, 127))
word_type = _number_type("word", (0, 65535), (-32768, 32767))
rate_type = _number_type("rate", (1, 2**31 - 1))

_HEX_SEPARATORS = re.compile(r"[\s:]+")
_HEX = re.compile(r"(?:0[xX])?([0-9a-fA-F]*)\Z")


def parse_hex(parts: Sequence[str]) -> bytes:
    """Bytes from hex text: "aa bb", "aabb", "aa:bb", "0xaabb", or several arguments."""
    out = bytearray()
    for token in _HEX_SEPARATORS.split(" ".join(parts)):
        if not token:
            continue
        m = _HEX.match(token)
        if not m or not m.group(1):
            raise argparse.ArgumentTypeError("%r is not hex data (pairs of hex digits)" % token)
        if len(m.group(1)) % 2:
            raise argparse.ArgumentTypeError("%r has an odd number of hex digits" % token)
        out += bytes.fromhex(m.group(1))
    return bytes(out)


def hex_type(text: str) -> bytes:
    """argparse type: one argument of hex data."""
    return parse_hex([text])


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


def _signal_failure(text: str, hints: Hints) -> Failure:
    code = text if text in MESSAGES else "EER"
    message = MESSAGES.get(text, text)
    return Failure(signal_status(code), code, message, hints.get(code, ""))


def _open(args: argparse.Namespace, pytavik: Any) -> Any:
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


def _exchange(args: argparse.Namespace, pytavik: Any, call: Callable[[], Any], hints: Hints) -> Any:
    """Run one call on the link, turning its exceptions into Failures."""
    try:
        return call()
    except pytavik.ErrSignal as e:
        raise _signal_failure(str(e), hints) from None
    except (pytavik.ErrFatal, pytavik.ErrDriver) as e:
        raise Failure(EXIT_PORT, "PORT", "%s: %s" % (args.port, e)) from None
    except (ValueError, TypeError) as e:
        raise Failure(EXIT_USAGE, "USAGE", str(e)) from None
    except RuntimeError as e:
        raise Failure(EXIT_PORT, "PORT", "%s: %s" % (args.port, e)) from None


def report_failure(failure: Failure, as_json: bool) -> int:
    """The JSON error object on stdout (with --json), the line on stderr; the exit status."""
    if as_json:
        print(json.dumps({"error": failure.code, "message": failure.message}), flush=True)
    print("pytavik: " + failure.line(), file=sys.stderr, flush=True)
    return failure.status


class Outcome(NamedTuple):
    json_value: Any      # what {"result": ...} holds
    text: str            # the plain output line
    status: int = EXIT_OK


def _session(args: argparse.Namespace, work: Callable[[Any, Any], Outcome]) -> int:
    """Open the port, run ``work(pytavik, link)`` and print its outcome or failure."""
    import pytavik

    as_json = getattr(args, "json", False)
    try:
        link = _open(args, pytavik)
        outcome = work(pytavik, link)
    except Failure as f:
        return report_failure(f, as_json)
    if as_json:
        print(json.dumps({"result": outcome.json_value}), flush=True)
    else:
        print(outcome.text, flush=True)
    return outcome.status


# ------------------------------------------------------------ arguments

def _common(p: argparse.ArgumentParser, json_help: str = "print one JSON object (see below)") -> None:
    # SUPPRESS: the options may stand on either level of a nested subcommand
    # without the inner parser's defaults overwriting the outer's values.
    p.add_argument("--port", metavar="PATH", default=argparse.SUPPRESS,
                   help="serial device of the bus (default: %s)" % DEFAULT_PORT)
    p.add_argument("--rate", metavar="KBPS", type=rate_type, default=argparse.SUPPRESS,
                   help="line rate in kbit/s: 115, 230, 460 or 921 (default: %d)" % DEFAULT_RATE)
    p.add_argument("--json", action="store_true", default=argparse.SUPPRESS, help=json_help)


def _defaults(args: argparse.Namespace) -> argparse.Namespace:
    for name, value in (("port", DEFAULT_PORT), ("rate", DEFAULT_RATE), ("json", False)):
        if not hasattr(args, name):
            setattr(args, name, value)
    return args


def _epilog(*parts: str) -> str:
    return "\n\n".join(parts)


def _wrap(text: str) -> str:
    """Fill each paragraph, for the help's raw (unwrapped) layout."""
    return "\n\n".join(textwrap.fill(" ".join(para.split()), 78) for para in text.split("\n\n"))


def _leaf(sub: Any, name: str, help: str, description: str, epilog: str) -> argparse.ArgumentParser:
    p = sub.add_parser(name, help=help, description=_wrap(description), epilog=epilog,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    _common(p)
    return p


def _setup(p: argparse.ArgumentParser, description: str, epilog: str) -> None:
    p.formatter_class = argparse.RawDescriptionHelpFormatter
    p.description = _wrap(description)
    p.epilog = epilog


# ------------------------------------------------------------ ask

ASK_METHODS = {"byte": "askByte", "word": "askWord", "long": "askLong", "data": "askData"}
ASK_HELP = {
    # kind: (one-line help, what is printed)
    "byte": ("ask for a byte, 0..255", "the byte of query COMMAND; prints it in decimal (0..255)."),
    "word": ("ask for a 16-bit word, 0..65535",
             "the 16-bit word of query COMMAND; prints it in decimal (0..65535)."),
    "long": ("ask for a signed 24-bit value",
             "the signed 24-bit value of query COMMAND; prints it in decimal (-8388608..8388607)."),
    "data": ("ask for a data block of up to 31 bytes",
             "the data block of query COMMAND (0..31 bytes); prints it in hex: 45 4d 55 (with "
             "--json \"454d55\"). An empty block, which is also what a device's \"data not ready\" "
             "answer gives, prints an empty line."),
}


def ask_arguments(p: argparse.ArgumentParser) -> None:
    epilog = _epilog(NUMBERS_HELP, JSON_HELP, EXIT_STATUS_HELP)
    _setup(p, "Ask device ADDRESS for the value of query COMMAND and print it.", epilog)
    _common(p)
    sub = p.add_subparsers(dest="kind", metavar="KIND")
    sub.required = True
    for kind, (help, prints) in ASK_HELP.items():
        q = _leaf(sub, kind, help, "Ask device ADDRESS for %s" % prints, epilog)
        q.add_argument("address", type=address_type, metavar="ADDRESS", help="device address, 0..255")
        q.add_argument("cmd_id", type=command_type, metavar="COMMAND", help="query id, 0..255")


def ask(args: argparse.Namespace) -> int:
    _defaults(args)
    method = ASK_METHODS[args.kind]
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

    def work(pytavik: Any, link: Any) -> Outcome:
        value = _exchange(args, pytavik, lambda: getattr(link, method)(args.address, args.cmd_id), hints)
        if args.kind == "data":
            return Outcome(value.hex(), hex_text(value))
        return Outcome(value, str(value))

    return _session(args, work)


# ------------------------------------------------------------ send

SEND_HELP = {
    "simple": "send a command without argument",
    "byte": "send a command with a byte argument",
    "word": "send a command with a 16-bit word argument",
    "data": "send a data block (0..126 bytes; byte 1 of the request is its length)",
}


def send_arguments(p: argparse.ArgumentParser) -> None:
    epilog = _epilog(NUMBERS_HELP, HEX_HELP, JSON_HELP, EXIT_STATUS_HELP)
    _setup(p, "Send a command to device ADDRESS; prints DONE, or BUSY (exit status 3) when the "
              "device can't execute it now.", epilog)
    _common(p)
    sub = p.add_subparsers(dest="kind", metavar="KIND")
    sub.required = True
    for kind, help in SEND_HELP.items():
        c = _leaf(sub, kind, help, help[0].upper() + help[1:] + " to device ADDRESS; prints DONE or BUSY.",
                  epilog)
        c.add_argument("address", type=address_type, metavar="ADDRESS", help="device address, 0..255")
        if kind == "data":
            c.add_argument("data", nargs="+", type=hex_type, metavar="HEX",
                           help='the block in hex ("" for an empty block)')
            continue
        c.add_argument("cmd_id", type=command_type, metavar="COMMAND", help="command id, 0..255")
        if kind == "byte":
            c.add_argument("value", type=byte_type, metavar="VALUE", help="0..255 or -128..127")
        elif kind == "word":
            c.add_argument("value", type=word_type, metavar="VALUE", help="0..65535 or -32768..32767")


def send(args: argparse.Namespace) -> int:
    _defaults(args)
    block = b"".join(args.data) if args.kind == "data" else b""
    hints = {
        "DSC": "no device at address %d?" % args.address,
        "ACN": "no such command" if args.kind != "data" else "the device takes no data blocks",
    }

    def work(pytavik: Any, link: Any) -> Outcome:
        a = args.address
        calls = {
            "simple": lambda: link.sendSimpleCommand(a, args.cmd_id),
            "byte": lambda: link.sendByteCommand(a, args.cmd_id, args.value),
            "word": lambda: link.sendWordCommand(a, args.cmd_id, args.value),
            "data": lambda: link.sendData(a, block),
        }
        result = _exchange(args, pytavik, calls[args.kind], hints)
        if result == pytavik.RS485.BUSY:
            return Outcome("BUSY", "BUSY", EXIT_BUSY)
        if result == pytavik.RS485.DONE:
            return Outcome("DONE", "DONE")
        raise Failure(EXIT_EXCHANGE, "EER", "unexpected result code %r" % (result,))

    return _session(args, work)


# ------------------------------------------------------------ raw

def raw_arguments(p: argparse.ArgumentParser) -> None:
    _setup(p, "Send a request built whole: the address, the command id and the arguments, in hex "
              "(the link adds the CRC and the framing); print the data of the reply in hex. "
              "A signal in place of data (ACK to a command, ACN, ...) is reported like any "
              "other signal.\n\nExample: pytavik raw 01 16",
           _epilog(HEX_HELP, JSON_HELP, EXIT_STATUS_HELP))
    _common(p)
    p.add_argument("request", nargs="+", type=hex_type, metavar="HEX",
                   help="the request: address, command id, arguments (at least 2 bytes)")
    p.set_defaults(_parser=p)


def raw(args: argparse.Namespace) -> int:
    _defaults(args)
    request = b"".join(args.request)
    if len(request) < 2:
        args._parser.error("argument HEX: a request holds at least an address and a command id")
    hints = {
        "DSC": "no device at address %d?" % request[0],
        "ACK": "the device acknowledged a command: no data",
        "ACY": "the device acknowledged a command: no data",
        "NOD": "try again later",
    }

    def work(pytavik: Any, link: Any) -> Outcome:
        data = _exchange(args, pytavik, lambda: link.askRaw(request), hints)
        return Outcome(data.hex(), hex_text(data))

    return _session(args, work)


# ------------------------------------------------------------ scan

def scan_arguments(p: argparse.ArgumentParser) -> None:
    _setup(p, "Find the devices on the bus: ask every address of the range once for byte "
              "query ID (--command) and list those that answer anything at all (a value, or a signal "
              "such as ACN); only silence (DSC) means no device. Each silent address costs the "
              "10 ms reply time-out, so the default range 1..254 takes about 3 s; --from 0 --to 255 "
              "asks every address. A progress bar goes to stderr when it is a terminal.\n\n"
              "Some devices may act on ID: pick an id that is harmless on your bus.\n\n"
              "Output: one line per device, ADDRESS 0xHEX ANSWER; with --json a list of "
              "{\"address\": N, \"value\": V or null, \"signal\": \"ACN\" or null}.",
           _epilog("numbers are decimal or 0x hex.", EXIT_STATUS_HELP))
    _common(p, json_help="print the devices found as one JSON list")
    p.add_argument("--command", dest="cmd_id", type=command_type, default=0, metavar="ID",
                   help="byte query id to ask (default: 0)")
    p.add_argument("--from", dest="first", type=address_type, default=1, metavar="A",
                   help="first address (default: 1)")
    p.add_argument("--to", dest="last", type=address_type, default=254, metavar="B",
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
    signal: Optional[str]

    def text(self) -> str:
        answer = "value %d" % self.value if self.signal is None else describe(self.signal)
        return "%3d 0x%02x %s" % (self.address, self.address, answer)

    def json(self) -> Dict[str, Any]:
        return {"address": self.address, "value": self.value, "signal": self.signal}


def scan(args: argparse.Namespace) -> int:
    import pytavik

    _defaults(args)
    if args.first > args.last:
        args._parser.error("argument --from: %d is above --to %d" % (args.first, args.last))
    progress = Progress(sys.stderr if sys.stderr.isatty() else None, args.first, args.last)
    found: List[Found] = []
    try:
        link = _open(args, pytavik)
        for address in range(args.first, args.last + 1):
            progress.show(address, len(found))
            try:
                entry = Found(address, link.askByte(address, args.cmd_id), None)
            except pytavik.ErrSignal as e:
                if str(e) == "DSC":
                    continue
                entry = Found(address, None, str(e))
            except (pytavik.ErrFatal, pytavik.ErrDriver, RuntimeError) as e:
                raise Failure(EXIT_PORT, "PORT", "%s: %s" % (args.port, e)) from None
            found.append(entry)
            if not args.json:
                progress.clear()
                print(entry.text(), flush=True)
    except Failure as f:
        progress.clear()
        return report_failure(f, args.json)
    finally:
        progress.clear()
    if args.json:
        print(json.dumps([f.json() for f in found]), flush=True)
    if not found:
        print("pytavik: DSC: no device answered at addresses %d..%d" % (args.first, args.last),
              file=sys.stderr, flush=True)
        return EXIT_SILENT
    return EXIT_OK
