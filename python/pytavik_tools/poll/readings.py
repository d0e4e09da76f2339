"""Readings: what one read of a point gives, and how raw answers become values.

A read gives one :class:`Reading` per value of the point (one, or one per
field of a data block), at the time the answer came.  ``status`` is ``"ok"``
and ``value`` the scaled value, or ``status`` is the failure's code (``DSC``,
``NOD``, ``EER``, ``PORT`` ...) and ``value`` is None: a failed read never
carries a value, old or new.  A value that is not a finite number (NaN or
infinity, from a float field of a data block) is no value either: its
reading has the status ``NAN`` and no value.
"""

from __future__ import annotations

import math
import struct
from decimal import Decimal
from typing import Callable, List, NamedTuple, Optional, Tuple, Union

from .points import Field, Point

OK = "ok"
PORT = "PORT"    # the port could not be opened, or failed: no exchange took place
EER = "EER"      # a damaged reply, or one of the wrong length
NOD = "NOD"      # the device's data are not ready
NAN = "NAN"      # a float field, or a value once scaled, that is not a finite number

Value = Union[int, float]


class Reading(NamedTuple):
    """One value of one point at one time; ``value`` is None unless ``status`` is ``"ok"``."""

    time: float                 # seconds since the epoch, when the answer came
    bus: str
    device: str
    point: str                  # the point's name, or POINT.FIELD for a data block's field
    value: Optional[Value]
    unit: str
    status: str                 # "ok", or the failure's code

    @property
    def ok(self) -> bool:
        return self.status == OK


class Refused(Exception):
    """A reply that cannot give the point's values; ``code`` says why (EER, NOD)."""

    def __init__(self, code: str):
        super().__init__(code)
        self.code = code


def _decimals(x: Value) -> int:
    """How many decimals ``x`` is written with (0.1: 1, 0.25: 2, 3: 0, 2.5e-16: 17)."""
    if isinstance(x, int):
        return 0
    exponent = Decimal(repr(x)).as_tuple().exponent
    return max(0, -exponent) if isinstance(exponent, int) else 0


def scaler(field: Field) -> Callable[[Value], Value]:
    """raw -> raw * scale + offset.  A whole raw number is rounded to the
    decimals of scale and offset, so 254 * 0.1 gives 25.4, not
    25.400000000000002, and 42 * 2.5e-16 gives 1.05e-14: the decimals of a
    scale of any size, so its significant digits are kept; whole scale and
    offset keep it whole."""
    scale, offset = field.scale, field.offset
    if scale == 1 and offset == 0 and isinstance(scale, int) and isinstance(offset, int):
        return lambda raw: raw
    decimals = max(_decimals(scale), _decimals(offset))
    whole = isinstance(scale, int) and isinstance(offset, int)

    def scaled(raw: Value) -> Value:
        value = raw * scale + offset
        if isinstance(raw, int):
            return value if whole else round(value, decimals)
        return value

    return scaled


class Decoder:
    """The values of a point from its raw answer (an int, or a data block)."""

    def __init__(self, point: Point):
        self.point = point
        self.fields: Tuple[Field, ...] = point.fields
        self._scale = [scaler(f) for f in point.fields]
        self._layout = struct.Struct(point.format) if point.format else None

    def values(self, raw: Union[int, bytes]) -> List[Optional[Value]]:
        """The scaled values, None for one that is not a finite number (NaN,
        infinity); raises :class:`Refused` for a block that does not fit the format."""
        if self._layout is None:
            assert isinstance(raw, int)
            return [self._scale[0](raw)]
        assert isinstance(raw, bytes)
        if len(raw) != self._layout.size:
            # askData answers b"" for NOD, the device's "not ready yet".
            raise Refused(NOD if not raw else EER)
        out: List[Optional[Value]] = []
        for scale, v in zip(self._scale, self._layout.unpack(raw)):
            value = scale(int(v) if isinstance(v, bool) else v)
            out.append(None if isinstance(value, float) and not math.isfinite(value) else value)
        return out
