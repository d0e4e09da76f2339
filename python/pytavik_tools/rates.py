"""The line rates of the bus: the four the link takes, in kbit/s as the
command line and the points file give them and in bit/s, how the link
rounds any other, and the terminal speed of each rate."""

from __future__ import annotations

import termios
from typing import Dict, Tuple

RATES_KBPS: Tuple[int, ...] = (115, 230, 460, 921)
RATES_BPS: Tuple[int, ...] = (115200, 230400, 460800, 921600)
DEFAULT_KBPS = 115

# Terminal speeds by rate in bit/s, the bus's four and the slower ones a
# serial device server may be asked for.  Some interpreters' termios (PyPy's)
# lack the fastest speeds: Linux's own values stand in.
_LINUX_SPEEDS = {230400: 0o010003, 460800: 0o010004, 921600: 0o010007}
SPEEDS: Dict[int, int] = {rate: getattr(termios, "B%d" % rate, _LINUX_SPEEDS.get(rate, 0)) for rate in
                          (9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600)
                          if hasattr(termios, "B%d" % rate) or rate in _LINUX_SPEEDS}


def rate_used(kbps: int) -> int:
    """The line rate in bit/s that the link takes for ``kbps`` (0: none of the four).

    The link rounds kbps/115.2 to the nearest whole number, a tie to the
    even one, and takes that many times 115200 bit/s."""
    bits = round(kbps / 115.2) * 115200
    return bits if bits in RATES_BPS else 0
