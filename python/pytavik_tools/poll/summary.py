"""What a run did: reads, failures by device and code, lateness, reconnections,
replies set aside.

Each bus worker keeps its own :class:`BusStats` (only its thread writes
them); :class:`Summary` puts the buses together at the end, for the lines
``pytavik poll`` prints and for its ``--json`` object.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Tuple

from .schedule import Lateness


class TimedLateness(Lateness):
    """Lateness that keeps the sum of what it was given as well (a histogram's sum on ``/metrics``)."""

    def __init__(self) -> None:
        super().__init__()
        self.total = 0.0

    def add(self, seconds: float) -> None:
        self.total += seconds
        Lateness.add(self, seconds)


class BusStats:
    """The figures of one bus, written by its worker alone (read at any time by ``/metrics``)."""

    def __init__(self, bus: str):
        self.bus = bus
        self.reads = 0
        self.failures: Dict[Tuple[str, str], int] = {}   # (device, code) -> reads
        self.reconnections = 0
        self.strays = 0       # frames the link set aside as not the answer of the call waiting
        self.repeats = 0      # late or repeated answers taken off the line before the next request
        self.skipped = 0
        self.lateness: Lateness = TimedLateness()

    def failed(self, device: str, code: str) -> None:
        key = (device, code)
        self.failures[key] = self.failures.get(key, 0) + 1


def _ms(seconds: Optional[float]) -> Optional[float]:
    return None if seconds is None else round(seconds * 1000, 3)


@dataclass
class Summary:
    """The figures of a whole run."""

    seconds: float = 0.0
    reads: int = 0
    failures: Dict[str, Dict[str, int]] = field(default_factory=dict)   # device -> code -> reads
    skipped: int = 0
    reconnections: Dict[str, int] = field(default_factory=dict)         # bus -> count
    strays: Dict[str, int] = field(default_factory=dict)                # bus -> frames set aside
    repeats: Dict[str, int] = field(default_factory=dict)               # bus -> late answers taken off
    dropped: Dict[str, int] = field(default_factory=dict)               # output -> readings
    lateness: Lateness = field(default_factory=Lateness)

    @classmethod
    def of(cls, stats: List[BusStats], seconds: float, dropped: Mapping[str, int]) -> "Summary":
        s = cls(seconds=seconds, dropped=dict(dropped))
        for b in stats:
            s.reads += b.reads
            s.skipped += b.skipped
            s.reconnections[b.bus] = b.reconnections
            s.strays[b.bus] = b.strays
            s.repeats[b.bus] = b.repeats
            s.lateness.merge(b.lateness)
            for (device, code), n in sorted(b.failures.items()):
                codes = s.failures.setdefault(device, {})
                codes[code] = codes.get(code, 0) + n
        return s

    @property
    def failed(self) -> int:
        return sum(n for codes in self.failures.values() for n in codes.values())

    def lines(self) -> List[str]:
        """The summary as text, a few lines."""
        rate = self.reads / self.seconds if self.seconds > 0 else 0.0
        head = "%d read%s in %.1f s (%.1f/s), %d failed, %d skipped" % (
            self.reads, "" if self.reads == 1 else "s", self.seconds, rate, self.failed, self.skipped)
        if self.lateness.count:
            head += "; lateness p50 %s, p99 %s, max %s" % (
                _ms_text(self.lateness.quantile(0.5)), _ms_text(self.lateness.quantile(0.99)),
                _ms_text(self.lateness.maximum))
        out = [head]
        if self.failures:
            out.append("failures: " + ", ".join(
                "%s %s" % (device, " ".join("%s %d" % (code, n) for code, n in sorted(codes.items())))
                for device, codes in self.failures.items()))
        if any(self.reconnections.values()):
            out.append("reconnections: " + ", ".join(
                "%s %d" % (bus, n) for bus, n in self.reconnections.items() if n))
        if any(self.strays.values()) or any(self.repeats.values()):
            out.append("replies not taken: " + ", ".join(
                "%s %d stray, %d repeated" % (bus, self.strays.get(bus, 0), self.repeats.get(bus, 0))
                for bus in self.strays if self.strays.get(bus) or self.repeats.get(bus)))
        if any(self.dropped.values()):
            out.append("dropped: " + ", ".join("%s %d" % (o, n) for o, n in self.dropped.items() if n))
        return out

    def as_dict(self) -> Dict[str, Any]:
        return {
            "seconds": round(self.seconds, 3),
            "reads": self.reads,
            "failed": self.failed,
            "failures": self.failures,
            "skipped": self.skipped,
            "lateness_ms": {"p50": _ms(self.lateness.quantile(0.5)), "p99": _ms(self.lateness.quantile(0.99)),
                            "max": _ms(self.lateness.maximum) if self.lateness.count else None},
            "reconnections": self.reconnections,
            "strays": self.strays,
            "repeats": self.repeats,
            "dropped": self.dropped,
        }


def _ms_text(seconds: Optional[float]) -> str:
    if seconds is None:
        return "-"
    ms = seconds * 1000
    return "%.2f ms" % ms if ms < 10 else "%.1f ms" % ms if ms < 1000 else "%.2f s" % seconds
