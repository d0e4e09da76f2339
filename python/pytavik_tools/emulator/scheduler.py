"""When the devices' stream frames may go on the line.

Stream frames go out between replies, never inside one, and wait until the
host has taken the previous reply from the terminal, so that a frame cannot
slip behind a reply into the host's read of it.  A free-running stream keeps
its rate without catching up after a stall; a burst sends its frames as fast
as the host reads them.  :class:`StreamScheduler` decides; the server writes.
"""

from __future__ import annotations

from typing import Any, Callable, Iterable, List, Optional, Tuple

from .devices import DeviceState, StreamState

# After a reply has been written, stream frames wait at least this long and
# until the host has read the reply from the terminal, but never longer than
# STREAM_HOLD_MAX (a host that never reads replies still gets its frames).
# A frame written before the host's read of the reply would be lost behind
# the reply's END, and on a busy machine a host can take well over 50 ms to
# come round to that read: the bound is generous.
STREAM_HOLD_MIN = 0.001
STREAM_HOLD_MAX = 1.0
# Stream frames also wait while part of a request has arrived (for at most
# this long after its last byte).
REQUEST_HOLD = 0.02
# With more than this many bytes unread by the host, a free-running stream's
# frames are lost (as by a receiver overrun) and a burst waits, so that a
# frame is never cut by a full terminal buffer.
STREAM_BACKLOG = 2048

# What a reply does to its device's stream once it is on the line:
# ("start",), ("stop",) or ("burst", frames).
Action = Tuple[Any, ...]


class StreamScheduler:
    """The streams of the devices that have one.

    ``unread()`` tells how many bytes the host has not read yet;
    ``request_since()`` when the last byte of a partial request came (None
    when no partial request is held).
    """

    def __init__(self, devices: Iterable[DeviceState], unread: Callable[[], int],
                 request_since: Callable[[], Optional[float]]):
        self.streams: List[StreamState] = [d.stream for d in devices if d.stream is not None]
        self.unread = unread
        self.request_since = request_since
        self.hold_min = 0.0
        self.hold_max = 0.0
        self.backlogged = False

    def start(self, now: float) -> None:
        for s in self.streams:
            s.next_due = now

    def reply_done(self, now: float) -> None:
        """A reply has gone out whole: frames wait for the host to read it."""
        self.hold_min = now + STREAM_HOLD_MIN
        self.hold_max = now + STREAM_HOLD_MAX

    @staticmethod
    def act(dev: DeviceState, action: Action, now: float) -> None:
        s = dev.stream
        if s is None:
            return
        if action[0] == "start":
            if not s.running:
                s.running = True
                s.next_due = now
        elif action[0] == "stop":
            s.running = False
            s.burst_left = 0
        elif action[0] == "burst":
            s.burst_left += action[1]

    def due(self, now: float) -> Optional[float]:
        """When the next frame is due (None: no stream runs)."""
        due = None
        for s in self.streams:
            if s.burst_left:
                t = now
            elif s.running:
                t = s.next_due
            else:
                continue
            if due is None or t < due:
                due = t
        return due

    def held(self, now: float) -> bool:
        """Whether a due frame has to wait (a poll of 1 ms comes back for it)."""
        return self.backlogged or not self.allowed(now)

    def allowed(self, now: float) -> bool:
        since = self.request_since()
        if since is not None and now - since < REQUEST_HOLD:
            return False
        if now < self.hold_min:
            return False
        if now >= self.hold_max:
            return True
        return self.unread() == 0

    def take(self, now: float) -> Tuple[bool, Optional[bytes]]:
        """(whether a frame was due and taken, its bytes or None if it is lost)."""
        for s in self.streams:
            if not (s.burst_left or (s.running and s.next_due <= now)):
                continue
            if not self.allowed(now):
                return False, None
            backlog = self.unread() > STREAM_BACKLOG
            if s.burst_left:
                if backlog:
                    self.backlogged = True
                    return False, None
                s.burst_left -= 1
            else:
                period = 1.0 / s.cfg.rate
                s.next_due += period
                if s.next_due < now - 4 * period:
                    s.next_due = now + period   # fell behind: do not catch up
            self.backlogged = False
            frame = s.next_frame()
            return True, (frame if not backlog else None)
        return False, None
