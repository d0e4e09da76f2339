"""The frame codec the benchmarks use (the baseline's and the floor's
requests): the tools' own, pytavik_tools.wire, taken from this source tree so
that the baseline runs where no pytavik is installed."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))

from pytavik_tools.wire import crc8, decode, encode  # noqa: E402

__all__ = ["crc8", "decode", "encode"]
