"""Arguments of the bus subcommands: numbers, hex data, the shared options.

Every bus subcommand (ask, send, raw, scan, stream) takes the options of the
port and the link (``--port``, ``--rate``, ``--timeout``, ``--echo``,
``--low-latency``, ``--shared``, ``--match-reply``, ``--trace``) and
``--json`` through
:func:`add_bus_options` and fills in their defaults with
:func:`apply_defaults`; numbers and hex data are parsed here, so that each
is spelled the same way in every subcommand.  The help texts that several
subcommands show are here too.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import textwrap
from typing import Any, Callable, Sequence, Tuple

from .. import rates

DEFAULT_PORT = "/dev/ttyUSB0"
PORT_VARIABLE = "PYTAVIK_PORT"   # the port when --port is not given, if set
RATES = rates.RATES_KBPS     # kbit/s: the four line rates
RATES_BPS = rates.RATES_BPS  # the same in bit/s, as serial tools spell them
RATE_HELP = ("line rate: 115, 230, 460 or 921 kbit/s, or in bit/s as other serial tools take it: "
             "115200, 230400, 460800 or 921600")
DEFAULT_RATE = rates.DEFAULT_KBPS
MAX_WINDOW_MS = 10000   # the longest reply window the link takes, 10 s

# What the numbers of a subcommand may be, for numbers_help().
ADDRESS_AND_COMMAND = "ADDRESS and COMMAND 0..255"
ADDRESS_ONLY = "ADDRESS 0..255"
BYTE_VALUE = "VALUE 0..255 or -128..127"
WORD_VALUE = "VALUE 0..65535 or -32768..32767"
ANY_VALUE = "a byte VALUE 0..255 or -128..127, a word VALUE 0..65535 or -32768..32767"
NEGATIVE_VALUES = "a negative value is sent as its two's complement; write it in decimal"


def numbers_help(*ranges: str) -> str:
    """The help's note on the numbers a page takes, e.g. ADDRESS_AND_COMMAND."""
    text = "numbers are decimal or 0x hex: " + "; ".join(ranges)
    if any("VALUE" in r for r in ranges):
        text += " (%s)" % NEGATIVE_VALUES
    return textwrap.fill(text + ".", 78)


HEX_HELP = """\
HEX data: pairs of hex digits, in one argument or several, optionally
separated by blanks or colons and with a 0x prefix: "aa bb", aabb, aa:bb,
0xaabb and aa bb (two arguments) are the same."""

JSON_HELP = """\
with --json, stdout holds one JSON object: {"result": VALUE} where VALUE is a
number, a hex string ("aabb") or "DONE"/"BUSY"; on failure {"error": CODE,
"message": TEXT} with CODE a signal (ACN, DSC, ...), "PORT" or "USAGE", while
stderr still gets the one-line message. Argument errors are never JSON."""


# ------------------------------------------------------------ numbers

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
_rate_number = _number_type("rate", (1, 2**31 - 1))


def rate_type(text: str) -> int:
    """The line rate in kbit/s, from kbit/s or from one of the four rates in bit/s."""
    value = _rate_number(text)
    return RATES[RATES_BPS.index(value)] if value in RATES_BPS else value


rate_type.__name__ = "rate"
tag_type = _number_type("tag", (0, 31))


def window_type(text: str) -> float:
    """The reply window in milliseconds: above 0, at most 10000."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of milliseconds" % text) from None
    if not 0 < value <= MAX_WINDOW_MS:   # also refuses nan and inf
        raise argparse.ArgumentTypeError(
            "%s ms: the reply window must be above 0 and at most %d ms (10 s)" % (text, MAX_WINDOW_MS))
    return value


window_type.__name__ = "milliseconds"


# ------------------------------------------------------------ hex data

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


# ------------------------------------------------------------ shared options

def default_port() -> str:
    """$PYTAVIK_PORT if set, else /dev/ttyUSB0."""
    return os.environ.get(PORT_VARIABLE) or DEFAULT_PORT


PORT_HELP = ("serial device of the bus, or a serial device server's socket://HOST:PORT (raw TCP) "
             "or rfc2217://HOST:PORT (default: $%s if set, else %s)" % (PORT_VARIABLE, DEFAULT_PORT))

# (name, value) of every shared option left unset on the command line.
_DEFAULTS = (("rate", DEFAULT_RATE), ("timeout", None), ("echo", False),
             ("low_latency", False), ("shared", False), ("match_reply", False), ("stream_tags", None),
             ("trace", False), ("json", False))


def add_bus_options(p: argparse.ArgumentParser,
                    json_help: str = "print one JSON object (see below)") -> None:
    """The options of the port and the link, and ``--json``, on any level of a subcommand."""
    # SUPPRESS: the options may stand on either level of a nested subcommand
    # without the inner parser's defaults overwriting the outer's values.
    p.add_argument("--port", metavar="PATH", default=argparse.SUPPRESS,
                   help=PORT_HELP)
    p.add_argument("--rate", metavar="RATE", type=rate_type, default=argparse.SUPPRESS,
                   help="%s (default: %d)" % (RATE_HELP, DEFAULT_RATE))
    p.add_argument("--timeout", metavar="MS", type=window_type, default=argparse.SUPPRESS,
                   help="reply window in ms: how long a device may stay silent before and inside "
                        "its reply (default: 10; 100 on a network line); longer for a USB adapter that holds bytes back "
                        "(FTDI: 16 ms) or a busy machine")
    p.add_argument("--echo", action="store_true", default=argparse.SUPPRESS,
                   help="take the echo of each request off the line first (two-wire adapters "
                        "that hear what they send)")
    p.add_argument("--low-latency", dest="low_latency", action="store_true", default=argparse.SUPPRESS,
                   help="ask the driver for its low-latency mode (FTDI adapters: a 1 ms latency "
                        "timer instead of 16 ms); a port error where the driver has none")
    p.add_argument("--shared", action="store_true", default=argparse.SUPPRESS,
                   help="do not claim the port: by default it is claimed exclusively, and a port "
                        "that another program claims is a port error")
    p.add_argument("--match-reply", dest="match_reply", action="store_true", default=argparse.SUPPRESS,
                   help="take as the answer only a reply that carries the request's address and "
                        "command in its two header bytes (devices that put them there, as the "
                        "emulator's do): a stream frame or a repeated reply in its place is set "
                        "aside, not taken for the answer")
    p.add_argument("--trace", action="store_true", default=argparse.SUPPRESS,
                   help="print each exchange on stderr: pytavik: trace: -> 01 10 <- 2a")
    p.add_argument("--json", action="store_true", default=argparse.SUPPRESS, help=json_help)


def add_stream_tags(p: argparse.ArgumentParser) -> None:
    """--stream-tags, for the subcommands that read the stream or make many calls."""
    p.add_argument("--stream-tags", dest="stream_tags", metavar="TAG", type=tag_type, nargs="+",
                   default=argparse.SUPPRESS,
                   help="the tags (0..31) of the stream's frames: only frames of these tags are read "
                        "as the stream (and, with --match-reply, set aside while a call waits); "
                        "others are dropped")


def apply_defaults(args: argparse.Namespace) -> argparse.Namespace:
    """The defaults of the options that :func:`add_bus_options` left unset."""
    for name, value in _DEFAULTS:
        if not hasattr(args, name):
            setattr(args, name, value)
    if not hasattr(args, "port"):
        args.port = default_port()
        args.port_given = False
    else:
        args.port_given = True
    return args


# ------------------------------------------------------------ help layout

def epilog(*parts: str) -> str:
    return "\n\n".join(parts)


def wrap(text: str) -> str:
    """Fill each paragraph, for the help's raw (unwrapped) layout."""
    return "\n\n".join(textwrap.fill(" ".join(para.split()), 78) for para in text.split("\n\n"))


def describe_parser(p: argparse.ArgumentParser, description: str, epilog: str) -> None:
    """Give ``p`` a wrapped description and a raw epilog."""
    p.formatter_class = argparse.RawDescriptionHelpFormatter
    p.description = wrap(description)
    p.epilog = epilog


# What argparse takes for a negative number rather than an option: -1, -0x01.
NEGATIVE_NUMBER = re.compile(r"^-(0[xX][0-9a-fA-F]+|\d+|\d*\.\d+)$")


def add_leaf(sub: Any, name: str, help: str, description: str, epilog: str) -> argparse.ArgumentParser:
    """A subcommand's kind (``ask byte``, ``send word``...) with the shared options."""
    p: argparse.ArgumentParser = sub.add_parser(name, help=help, description=wrap(description), epilog=epilog,
                                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p._negative_number_matcher = NEGATIVE_NUMBER
    add_bus_options(p)
    return p


def seconds(text: str) -> float:
    """--seconds: a number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text) from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError("%s is not a number of seconds above 0" % text)
    return value
