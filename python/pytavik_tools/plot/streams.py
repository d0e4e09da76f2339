"""What a chart of a stream recording shows, read from the file.

Each tag's samples become one trace per sample index (a frame's sample 0,
its sample 1...: the channels of a device that samples several inputs).
Frames missing between two recorded ones, as the gaps in their frame
numbers tell, are marked where they went missing: a damaged frame is
dropped by the link before it could be recorded, so it shows as a lost one
as well.  The recording says how many frames were damaged only when it
ends with ``--json``'s summary.
"""

from __future__ import annotations

from typing import Dict, List, Optional

from ..streaming.playback import Playback
from ..streaming.reader import Figures
from .trace import DEFAULT_LIMIT, Trace


class TagSeries:
    """The frames of one tag: a trace per sample index."""

    def __init__(self, tag: int, limit: int):
        self.tag = tag
        self.frames = 0
        self.samples = 0
        self.indexes: Dict[int, Trace] = {}
        self._limit = limit

    def add(self, time_s: float, samples: List[int]) -> None:
        self.frames += 1
        self.samples += len(samples)
        for index, value in enumerate(samples):
            trace = self.indexes.get(index)
            if trace is None:
                trace = self.indexes[index] = Trace(self._limit)
            trace.add(time_s, value)

    def line(self) -> str:
        """``"tag 5: 20 frames of 8 samples"``."""
        width = len(self.indexes)       # the most samples a frame held
        per = " of %d samples" % width if width and self.samples == width * self.frames else ""
        return "tag %d: %d frame%s%s" % (self.tag, self.frames, "" if self.frames == 1 else "s", per)


class StreamData:
    """A stream recording, read: its tags, and where frames went missing."""

    def __init__(self, name: str):
        self.name = name
        self.tags: Dict[int, TagSeries] = {}
        self.figures = Figures()           # frames, samples, lost, repeated: as pytavik stream counts them
        self.lost = Trace()                # (time, frames lost) at each gap, between its two frames
        self.first: Optional[float] = None
        self.last: Optional[float] = None
        self.damaged: Optional[int] = None  # from --json's summary, if the file has it

    @property
    def empty(self) -> bool:
        return not self.tags

    def line(self) -> str:
        """``"run.csv: stream recording, tag 5, 20 frames, 160 samples, 2 lost in 0.38 s"``."""
        f = self.figures
        text = "%s: stream recording, %s %s, %d frames, %d samples, %d lost" % (
            self.name, "tag" if len(self.tags) == 1 else "tags", ", ".join(map(str, sorted(self.tags))),
            f.frames, f.samples, f.lost)
        if self.damaged is not None:
            text += " (%d damaged)" % self.damaged
        if self.first is not None and self.last is not None:
            text += " in %.2f s" % (self.last - self.first)
        return text


def read_stream(path: str, name: Optional[str] = None, limit: int = DEFAULT_LIMIT) -> StreamData:
    """The recording at ``path`` (CSV or JSON lines), read for a chart.
    Raises :class:`~pytavik_tools.streaming.playback.RecordingError` for a
    line that is not one of a recording, OSError when it cannot be read."""
    data = StreamData(name or path)
    playback = Playback(path)
    previous = None
    for frame in playback:
        lost_before = data.figures.lost
        data.figures.count(frame)
        lost = data.figures.lost - lost_before
        if lost and previous is not None:
            data.lost.add((previous + frame.time_s) / 2, lost)
        previous = frame.time_s
        series = data.tags.get(frame.tag)
        if series is None:
            series = data.tags[frame.tag] = TagSeries(frame.tag, limit)
        series.add(frame.time_s, list(frame.samples))
        data.first = frame.time_s if data.first is None else min(data.first, frame.time_s)
        data.last = frame.time_s if data.last is None else max(data.last, frame.time_s)
    summary = playback.summary
    if summary is not None and isinstance(summary.get("damaged"), int):
        data.damaged = summary["damaged"]
    return data
