"""The events of a capture again, from the JSON lines ``pytavik monitor
--out`` wrote."""

from __future__ import annotations

import json
import math
import os
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

from .decoder import _END, DSC, FRAME_KINDS, UNFINISHED, WINDOW, Decoder, Event, SignalTable


def _number(obj: Dict[str, Any], name: str, low: float) -> Optional[float]:
    """A summary's number (None when absent or null); ValueError for anything
    else, or one below ``low``."""
    value = obj.get(name)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not low <= value < math.inf:
        raise ValueError("%s is not a number of %g or more: %r" % (name, low, value))
    return float(value)


def replay(lines: Any, *, window: Optional[float] = None,
           stream_tags: Optional[Iterable[int]] = None,
           signals: Optional[SignalTable] = None) -> Iterator[Event]:
    """The events of a capture again: ``lines`` is a path to a JSON-lines
    file that ``pytavik monitor --out`` (or ``--json``) wrote, or an iterable
    of its lines.  The bytes of its frames are decoded anew at their times,
    so the events come back as they were heard (with the same ``window`` and
    ``stream_tags``: by default those the capture names in its summary line).
    """
    if isinstance(lines, (str, bytes, os.PathLike)):
        with open(lines, encoding="utf-8") as f:
            yield from replay(f, window=window, stream_tags=stream_tags, signals=signals)
        return
    # (time, bytes heard, or None where silence was seen)
    records: List[Tuple[float, Optional[bytes]]] = []
    end: Optional[float] = None
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line:
            continue
        try:
            obj = json.loads(line)
            kind = obj["kind"]
            if kind in FRAME_KINDS:
                records.append((float(obj["time"]), bytes.fromhex(obj["raw"])))
                if obj.get("reason") == UNFINISHED:
                    records.append((float(obj["time"]), None))
            elif kind == DSC:
                records.append((float(obj["time"]), None))
            elif kind == "summary":
                end = _number(obj, "seconds", 0.0)
                ms = _number(obj, "window", 0.0)
                if window is None and ms is not None:
                    window = ms / 1000.0
                tags = obj.get("stream_tags")
                if tags is not None and (not isinstance(tags, list) or not all(
                        type(tag) is int and 0 <= tag <= 31 for tag in tags)):
                    raise ValueError("stream_tags is not a list of tags from 0 to 31: %r" % (tags,))
                if stream_tags is None and tags is not None:
                    stream_tags = tags
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            raise ValueError("line %d: not a frame of a capture: %s" % (number, e)) from None
    w = WINDOW if window is None else window
    decoder = Decoder(w, stream_tags, signals)
    for t, raw in records:
        if raw is None:
            # The silence that was seen: at a DSC's time, or right after the
            # window behind an unfinished frame's last bytes.
            yield from decoder.expire(t if decoder._pending is not None and not decoder._buf.strip(_END)
                                      else t + w + 2e-6)
        else:
            yield from decoder.feed(raw, t)
    yield from decoder.close(end)
