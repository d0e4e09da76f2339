"""Request input: the host's bytes cut into frames at their END.

:class:`RequestInput` collects what the master side reads and hands out whole
request frames.  Input that never reaches an END is dropped past
:data:`MAX_INPUT` bytes, and a partial frame followed by :data:`IDLE_GAP` of
silence is dropped too, as a device resynchronises on an idle line.  How
much is read at all (backpressure) is the server's decision: it stops
reading while its replies cannot go out.
"""

from __future__ import annotations

from typing import Callable, Optional

# Input that never reaches an END is dropped past this size.
MAX_INPUT = 4096
# A partial request followed by this much silence is dropped, as a device
# resynchronises on an idle line: one stray byte (noise) must not swallow the
# next request.  It is ten times the host's default reply window (10 ms): a
# host has given up on a frame that pauses that long, while a request that
# reaches us in pieces on a busy machine (its writer descheduled between
# them for some tens of ms) still arrives whole.
IDLE_GAP = 0.1

END = 0xC0


class RequestInput:
    """The bytes of requests not answered yet; ``log`` hears what is dropped."""

    def __init__(self, log: Optional[Callable[[str], None]] = None):
        self.log = log
        self.buffer = bytearray()
        self.last_input = 0.0

    def __bool__(self) -> bool:
        return bool(self.buffer)

    def feed(self, data: bytes, now: float) -> None:
        self.last_input = now
        self.buffer += data

    def has_frame(self) -> bool:
        return self.buffer.find(END) >= 0

    def next_frame(self) -> Optional[bytes]:
        """The next non-empty frame (END included), or None while none is whole."""
        buf = self.buffer
        while True:
            end = buf.find(END)
            if end < 0:
                return None
            frame = bytes(buf[:end + 1])
            del buf[:end + 1]
            if end > 0:
                return frame

    def check_overflow(self) -> None:
        """Drop input that has grown past MAX_INPUT without a frame end."""
        if len(self.buffer) > MAX_INPUT and not self.has_frame():
            self.drop("%d bytes without a frame end" % len(self.buffer))

    def idle_deadline(self) -> float:
        """When a partial frame held now is dropped, if the line stays silent."""
        return self.last_input + IDLE_GAP

    def check_idle(self, polled: float, readable_now: Callable[[], bool]) -> None:
        """Drop a partial frame once the line has been silent for IDLE_GAP.

        The silence counts from our last read to a poll that found nothing,
        so it is silence seen on the line: time this process spent
        descheduled never cuts a request that was arriving meanwhile.
        """
        if polled - self.last_input < IDLE_GAP or self.has_frame():
            return
        if readable_now():
            return
        self.drop("an unfinished frame after %.0f ms of silence" % ((polled - self.last_input) * 1000.0))

    def drop(self, what: str) -> None:
        if self.log:
            self.log("dropped %d byte(s) of input: %s" % (len(self.buffer), what))
        del self.buffer[:]

    def clear(self) -> int:
        """Forget what is held (stale requests); the number of bytes dropped."""
        stale = len(self.buffer)
        del self.buffer[:]
        return stale
