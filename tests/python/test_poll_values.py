"""Values as ``pytavik poll`` gives them: a whole raw value scaled and rounded
to the decimals of its scale and offset, whatever their size; a float field
that is not a finite number is a failed reading (``NAN``), never a value."""

import json
import struct
from decimal import Decimal

import pytest
from hypothesis import given
from hypothesis import strategies as st

from pytavik_tools import emulator
from pytavik_tools.poll.points import Field
from pytavik_tools.poll.readings import scaler
from polling import GENEROUS_WINDOW, points_file, run
from strategies import PROPERTIES


# (raw, scale, offset, value)
SCALED = [
    (254, 0.1, 0, 25.4),                    # not 25.400000000000002
    (42, 2.5e-16, 0, 1.05e-14),             # a tiny scale keeps its significant digits
    (1, 1e-17, 0, 1e-17),                   # not 0.0
    (3, 1e-300, 0, 3e-300),
    (-8388608, 0.001, 1, -8387.608),
    (7, 0.25, -0.5, 1.25),
    (12345, 1e3, 0, 12345000.0),
    (5, 1, 0.1, 5.1),
    (5, 2, 3, 13),                          # whole scale and offset keep it whole
]


@pytest.mark.parametrize("raw, scale, offset, value", SCALED)
def test_a_whole_raw_value_is_rounded_to_the_decimals_of_scale_and_offset(raw, scale, offset, value):
    got = scaler(Field("p", scale, offset))(raw)
    assert got == value and type(got) is type(value)


@PROPERTIES
@given(raw=st.integers(-8388608, 8388607), digits=st.integers(1, 999), exponent=st.integers(0, 320))
def test_scaling_gives_the_exact_decimal_value_nearest_float(raw, digits, exponent):
    # At most 10 significant digits, so the exact product has a float of its own.
    scale = float("%de-%d" % (digits, exponent))
    if scale == 0 or scale < 1e-300:
        return
    exact = Decimal(raw) * Decimal(repr(scale))
    assert scaler(Field("p", scale))(raw) == float(exact)


FLOATS = {"devices": [{"address": 1, "name": "probe", "commands": {
    "nan": {"id": 0x30, "kind": "ask_data", "value": list(struct.pack("<f", float("nan")))},
    "inf": {"id": 0x31, "kind": "ask_data", "value": list(struct.pack("<fB", float("-inf"), 7))},
    "fine": {"id": 0x32, "kind": "ask_data", "value": list(struct.pack("<d", 0.5))},
    "huge": {"id": 0x33, "kind": "ask_data", "value": list(struct.pack("<d", 1e308))},
}}]}

POINTS = """\
[[device]]
name = "probe"
address = 1
point = [
  { name = "nan", command = 0x30, kind = "data", format = "f", fields = ["v"] },
  { name = "inf", command = 0x31, kind = "data", format = "fB", fields = ["v", "n"] },
  { name = "fine", command = 0x32, kind = "data", format = "d", fields = ["v"] },
  { name = "huge", command = 0x33, kind = "data", format = "d", fields = ["v"], scale = 10 },
]
"""


def test_a_value_that_is_not_a_finite_number_is_a_failed_reading(tmp_path):
    with emulator.running(FLOATS) as bus:
        proc = run(points_file(tmp_path / "points.toml", POINTS, bus, timeout=GENEROUS_WINDOW), "--once", "--json")
    assert proc.returncode == 6, proc.stderr          # NAN: of the exchange class, as EER
    readings = [(r["point"], r["value"], r["status"]) for r in json.loads(proc.stdout)]
    assert readings == [
        ("nan.v", None, "NAN"),
        ("inf.v", None, "NAN"), ("inf.n", 7, "ok"),   # the block's other fields keep their values
        ("fine.v", 0.5, "ok"),
        ("huge.v", None, "NAN"),                      # finite as read, infinite once scaled
    ]
