"""The summary of a watch: the events counted per device address, and the
stream frames per tag."""

from __future__ import annotations

import math
import statistics
from array import array
from typing import Any, Dict, List, Optional, Sequence

from .decoder import DAMAGED, DSC, REPLY, REQUEST, SIGNAL, STREAM, Event, _us


def _percentile(ordered: Sequence[float], fraction: float) -> float:
    """Nearest-rank percentile of sorted values."""
    rank = math.ceil(fraction * len(ordered) - 1e-9)
    return ordered[min(max(rank, 1), len(ordered)) - 1]


class _Device:
    __slots__ = ("requests", "replies", "signals", "dsc", "damaged", "responses")

    def __init__(self) -> None:
        self.requests = 0
        self.replies = 0
        self.signals: Dict[str, int] = {}
        self.dsc = 0
        self.damaged = 0
        self.responses = array("d")


class Summary:
    """Counts of the events per device address, and the stream frames per tag.

    ``add(event)`` counts one event.  Replies, signals and damaged frames
    count for the address of the request they answer; those that answer no
    request count apart (``other``).  A response time counts for every
    reply and every signal that answers a request.
    """

    def __init__(self) -> None:
        self.devices: Dict[int, _Device] = {}
        self.other = _Device()
        self.streams: Dict[int, List[int]] = {}   # tag: [frames, missed, last number]
        self.frames = 0
        self.first: Optional[float] = None
        self.last: Optional[float] = None

    def add(self, ev: Event) -> None:
        kind = ev.kind
        if kind != DSC:
            self.frames += 1
            if self.first is None:
                self.first = ev.time
            self.last = ev.time
        if kind == STREAM:
            tag, number = ev.tag, ev.number
            assert tag is not None and number is not None   # a stream frame's
            s = self.streams.get(tag)
            if s is None:
                self.streams[tag] = [1, 0, number]
            else:
                s[0] += 1
                s[1] += max(0, number - s[2] - 1)
                s[2] = number
            return
        address = ev.address
        dev: Optional[_Device]
        if address is None:
            dev = self.other
        else:
            dev = self.devices.get(address)
            if dev is None:
                dev = self.devices[address] = _Device()
        if kind == REQUEST:
            dev.requests += 1
        elif kind == REPLY:
            dev.replies += 1
        elif kind == SIGNAL:
            name = ev.abbreviation or "0x%02x" % ev.code  # type: ignore[str-format]
            dev.signals[name] = dev.signals.get(name, 0) + 1
        elif kind == DAMAGED:
            dev.damaged += 1
        elif kind == DSC:
            dev.dsc += 1
        if ev.response is not None and kind in (REPLY, SIGNAL):
            dev.responses.append(ev.response)

    @staticmethod
    def _device_dict(dev: _Device) -> Dict[str, Any]:
        d: Dict[str, Any] = {"requests": dev.requests, "replies": dev.replies,
                             "signals": dict(sorted(dev.signals.items())), "dsc": dev.dsc,
                             "damaged": dev.damaged}
        if dev.responses:
            ordered = sorted(dev.responses)
            d["response"] = {"count": len(ordered), "median": _us(statistics.median(ordered)),
                             "p99": _percentile(ordered, 0.99), "max": ordered[-1]}
        else:
            d["response"] = None
        return d

    def as_dict(self, seconds: Optional[float] = None) -> Dict[str, Any]:
        """The JSON form (``kind`` "summary"); ``seconds``: how long the bus was watched."""
        devices = []
        for address in sorted(self.devices):
            d = self._device_dict(self.devices[address])
            d = dict(address=address, **d)
            devices.append(d)
        return {"kind": "summary", "seconds": seconds, "frames": self.frames, "devices": devices,
                "streams": [{"tag": tag, "frames": s[0], "missed": s[1]}
                            for tag, s in sorted(self.streams.items())],
                "other": self._device_dict(self.other)}

    def text(self, seconds: Optional[float] = None) -> str:
        """The summary as a table, for the screen."""
        lines = ["summary: %d frame%s%s" % (self.frames, "" if self.frames == 1 else "s",
                                            " in %.3f s" % seconds if seconds is not None else "")]
        rows = [("address", "requests", "replies", "signals", "DSC", "damaged",
                 "response median / p99 / max")]
        entries = [(str(a), self.devices[a]) for a in sorted(self.devices)]
        o = self.other
        if o.replies or o.signals or o.damaged:
            entries.append(("other", o))
        for name, dev in entries:
            d = self._device_dict(dev)
            signals = " ".join("%s %d" % kv for kv in d["signals"].items()) or "-"
            r = d["response"]
            times = ("%.3f / %.3f / %.3f ms" % (r["median"] * 1e3, r["p99"] * 1e3, r["max"] * 1e3)
                     if r else "-")
            rows.append((name, str(d["requests"]), str(d["replies"]), signals, str(d["dsc"]),
                         str(d["damaged"]), times))
        widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
        for row in rows:
            lines.append("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        for tag, s in sorted(self.streams.items()):
            lines.append("stream tag %d: %d frame%s, %d missed" % (tag, s[0], "" if s[0] == 1 else "s", s[1]))
        return "\n".join(lines)
