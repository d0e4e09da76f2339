"""The one-byte signals, by abbreviation, from the module's own table.

``pytavik.signals`` maps each code to its (abbreviation, meaning); the
emulated devices name the signals they send by abbreviation, and the tools
that tell a signal apart (a damaged stream frame is EER, say) take its code
from here.  Importing this module loads the extension: the parts that must
start without it import it where they first need a code.
"""

from __future__ import annotations

from typing import Dict

import pytavik

BY_NAME: Dict[str, int] = {abbreviation: code for code, (abbreviation, _meaning) in pytavik.signals.items()}

ACK, NOD, ACN, ACY, ACW, NAK, DSC, EER = (BY_NAME[n] for n in ("ACK", "NOD", "ACN", "ACY", "ACW", "NAK", "DSC", "EER"))


def name(code: int) -> str:
    """The abbreviation of a signal code, or the code in hex when the table lacks it."""
    row = pytavik.signals.get(code)
    return row[0] if row else "0x%02x" % code
