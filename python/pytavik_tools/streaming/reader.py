"""Reading a device's stream of sample frames, with running figures.

A :class:`StreamReader` iterates over the frames that ``readData`` returns
from a ``pytavik.RS485`` object, for a number of frames, a number of
seconds, or until :meth:`StreamReader.stop` is called, and keeps the running
:class:`Figures` (frames, samples, lost, damaged, frames per second)::

    reader = StreamReader(link, frames=100)
    for f in reader:                 # f: Frame(time_s, tag, frame, samples)
        print(f.time_s, f.tag, f.frame, f.samples.tolist())
    print(reader.figures.line())     # "100 frames, 800 samples, 0 lost, ..."

It only reads: starting and stopping the device's stream is the caller's
business (``sendSimpleCommand`` and the like).

What the counts mean:

* ``frames``, ``samples``: the frames accepted (CRC good) and the samples
  they held, all tags together.
* ``damaged``: the times ``readData`` raised ``ErrSignal("EER")``: a frame
  that failed its CRC, one too short to hold a header, or 128 bytes of noise.
* ``lost``: the frames missing between the first frame read and the last,
  as the gaps in ``frameNumber`` tell.  A damaged frame is dropped by the
  link, so it is counted here as well as under ``damaged``.  Frames carry a
  2-bit sequence number only: the count is exact while at most 2 frames go
  missing in a row; 3 in a row look like a repeated sequence number
  (``frameNumber`` does not advance: counted under ``repeated``, not lost)
  and 4 like none.  Nothing is counted ahead of the first frame, whose
  number depends on what the link read before.  With several devices
  streaming on one bus the sequence numbers interleave and ``lost`` means
  nothing.
* ``seconds``: from the first read to the latest (the end, once finished);
  ``rate``: frames per second over that time.

The reader waits in slices of ``wait`` seconds (0.1 by default), so
:meth:`~StreamReader.stop` takes effect within one slice whether it is
called from another thread or from a signal handler: it only sets a flag.
"""

from __future__ import annotations

import math
import time
from typing import Any, Callable, Dict, Iterator, NamedTuple, Optional

class Frame(NamedTuple):
    """One frame as read: receive time in seconds since the reader started,
    the tag (0..31), the link's frame number and the samples
    (``array('H')``)."""

    time_s: float
    tag: int
    frame: int
    samples: Any


class Figures:
    """Running figures of a stream; see the module's description."""

    __slots__ = ("frames", "samples", "lost", "damaged", "repeated", "seconds", "_last")

    def __init__(self) -> None:
        self.frames = 0
        self.samples = 0
        self.lost = 0
        self.damaged = 0
        self.repeated = 0
        self.seconds = 0.0
        self._last: Optional[int] = None   # frame number of the latest frame

    def count(self, frame: Frame) -> None:
        """Take one accepted frame into the figures."""
        if self._last is not None:
            step = (frame.frame - self._last) & 0xFFFFFFFF
            if step == 0:
                self.repeated += 1
            else:
                self.lost += step - 1
        self._last = frame.frame
        self.frames += 1
        self.samples += len(frame.samples)

    @property
    def rate(self) -> float:
        """Frames per second over ``seconds`` (0 before any time has passed)."""
        return self.frames / self.seconds if self.seconds > 0 else 0.0

    def as_dict(self) -> Dict[str, Any]:
        """``{"frames", "samples", "lost", "damaged", "seconds", "rate"}``."""
        return {"frames": self.frames, "samples": self.samples, "lost": self.lost,
                "damaged": self.damaged, "seconds": round(self.seconds, 3),
                "rate": round(self.rate, 2)}

    def line(self) -> str:
        """``"20 frames, 160 samples, 0 lost, 0 damaged in 0.41 s (48.8 frames/s)"``."""
        text = "%s, %s, %d lost, %d damaged" % (
            _count(self.frames, "frame"), _count(self.samples, "sample"), self.lost, self.damaged)
        if self.repeated:
            text += ", %d repeated" % self.repeated
        if self.frames < 2:   # a rate needs frames apart in time
            return text + " in %.2f s" % self.seconds
        return text + " in %.2f s (%.1f frames/s)" % (self.seconds, self.rate)

    def __repr__(self) -> str:
        return "Figures(%s, repeated=%d)" % (
            ", ".join("%s=%r" % kv for kv in self.as_dict().items()), self.repeated)


def _count(n: int, noun: str) -> str:
    return "%d %s%s" % (n, noun, "" if n == 1 else "s")


class StreamReader:
    """Iterates over the frames of ``link`` (a ``pytavik.RS485``).

    ``frames``: stop after that many frames; ``seconds``: stop that long
    after the first read; neither: run until :meth:`stop`.  ``reset``: call
    ``link.resetData()`` first, so frame numbers start again from 0 and
    stream bytes held from before are dropped.  ``idle``: called (without
    arguments) after each slice of waiting that brought no frame, such as to
    refresh a display.  ``clock``: the time source, ``time.monotonic``.

    Damaged frames are counted and skipped; any other exception of the link
    (``ErrFatal`` when the line hangs up, say) ends the iteration and
    propagates.  A reader runs once.
    """

    def __init__(self, link: Any, *, frames: Optional[int] = None, seconds: Optional[float] = None,
                 reset: bool = False, wait: float = 0.1, idle: Optional[Callable[[], None]] = None,
                 clock: Callable[[], float] = time.monotonic):
        import pytavik   # the extension, only once a reader is made

        from .. import codes

        if frames is not None and (isinstance(frames, bool) or not isinstance(frames, int) or frames < 0):
            raise ValueError("frames must be a whole number of frames, 0 or more: %r" % (frames,))
        if seconds is not None and not (isinstance(seconds, (int, float)) and math.isfinite(seconds)
                                        and seconds >= 0):
            raise ValueError("seconds must be a finite number, 0 or more: %r" % (seconds,))
        if not (isinstance(wait, (int, float)) and 0 < wait <= 10):
            raise ValueError("wait must be above 0 and at most 10 seconds: %r" % (wait,))
        self.link = link
        self.frames = frames
        self.seconds = seconds
        self.reset = reset
        self.wait = float(wait)
        self.idle = idle
        self.clock = clock
        self.figures = Figures()
        self._signal_error = pytavik.ErrSignal
        # A damaged frame: readData raises ErrSignal with EER's code.
        self._damage = codes.EER
        self._stop = False
        self._started: Optional[float] = None
        self._finished = False

    def stop(self) -> None:
        """End the iteration within one slice of waiting.  Safe to call from
        another thread or a signal handler, and more than once."""
        self._stop = True

    @property
    def stopped(self) -> bool:
        """Whether :meth:`stop` was called."""
        return self._stop

    @property
    def started(self) -> bool:
        """Whether the iteration has begun (the first read is made)."""
        return self._started is not None

    @property
    def finished(self) -> bool:
        """Whether the iteration has ended."""
        return self._finished

    def __iter__(self) -> Iterator[Frame]:
        return self

    def _finish(self) -> None:
        if not self._finished:
            self._finished = True
            if self._started is not None:
                self.figures.seconds = self.clock() - self._started

    def __next__(self) -> Frame:
        if self._finished:
            raise StopIteration
        if self._started is None:
            self._started = self.clock()
            if self.reset:
                self.link.resetData()
        started, figures = self._started, self.figures
        deadline = None if self.seconds is None else started + self.seconds
        try:
            while True:
                if self._stop or (self.frames is not None and figures.frames >= self.frames):
                    break
                now = self.clock()
                figures.seconds = now - started
                wait = self.wait
                if deadline is not None:
                    if now >= deadline:
                        break
                    wait = min(wait, deadline - now)
                try:
                    got = self.link.readData(wait)
                except self._signal_error as e:
                    if getattr(e, "code", None) != self._damage:
                        raise
                    figures.damaged += 1
                    got = None
                now = self.clock()
                figures.seconds = now - started
                if got is None:
                    if self.idle is not None:
                        self.idle()
                    continue
                tag, number, samples = got
                frame = Frame(now - started, tag, number, samples)
                figures.count(frame)
                return frame
        except BaseException:
            self._finish()
            raise
        self._finish()
        raise StopIteration
