"""Fault shaping: how a device's reply goes on the line when a fault is in force.

:func:`pieces` turns a reply into the pieces written one after another, each
with the pause before it: silence (none), a damaged check byte, an overlong
frame, stray END bytes ahead, trailing bytes, the request's echo ahead, or
the whole spread over time (``split``).  The ``hangup`` fault raises
:class:`Hangup`, which ends the serving loop as if the adapter had been
unplugged.
"""

from __future__ import annotations

from typing import List, Tuple

from .devices import Reply

# Filler of the overlong fault (any byte but END).
OVERLONG_BYTE = 0x55

Pieces = List[Tuple[float, bytes]]


class Hangup(Exception):
    """Raised inside the loop by the hangup fault."""


def pieces(request: bytes, reply: Reply) -> Pieces:
    """The pieces of ``reply`` to the request frame ``request`` (END included)."""
    f = reply.fault
    if f is None:
        return [(0.0, reply.frame())]
    if f.hangup:
        raise Hangup()
    if f.silent:
        return []
    body = bytes((OVERLONG_BYTE,)) * f.overlong if f.overlong else reply.frame(bad_crc=f.bad_crc)
    out = (request if f.echo else b"") + b"\xc0" * f.leading_end + body + f.trailing
    if f.split_pieces < 2:
        return [(0.0, out)]
    size = max(1, -(-len(out) // f.split_pieces))
    gap = f.split_gap_ms / 1000.0
    return [(0.0 if i == 0 else gap, out[i:i + size]) for i in range(0, len(out), size)]
