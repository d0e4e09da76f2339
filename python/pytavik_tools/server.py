"""The emulated RS-485 bus: a poll loop on a pseudo-terminal.

:class:`Server` opens a pseudo-terminal, and answers every request frame that
arrives on its master side as the configured devices would.  It is one
single-threaded poll loop that never sleeps: a reply goes out in one write as
soon as the request's END has been read (only the *split* fault spreads a
reply over time).  Stream frames go out between replies, never inside one,
and wait until the host has taken the previous reply from the terminal, so
that a frame cannot slip behind a reply into the host's read of it.

With a tap (:mod:`.tap`), every byte read or written goes to a second
terminal as well, as a second adapter on the bus would hear it.

The *hangup* fault closes the terminal and ends the loop, as if the adapter
had been unplugged: the host's next operation on the terminal fails.
:mod:`.cmd_emulate` runs a Server as the ``pytavik emulate`` process;
:mod:`.emulator` starts that process for scripts and tests.
"""

from __future__ import annotations

import errno
import fcntl
import os
import select
import struct
import termios
import time
import tty
from collections import deque
from typing import Any, Deque, Dict, List, Optional, Tuple

from . import config as _config
from . import devices as _devices
from . import wire
from .tap import Tap

POLLIN = select.POLLIN
POLLOUT = select.POLLOUT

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
# Input that never reaches an END is dropped past this size.
MAX_INPUT = 4096
# A partial request followed by this much silence is dropped, as a device
# resynchronises on an idle line: one stray byte (noise) must not swallow the
# next request.  It is ten times the host's default reply window (10 ms): a
# host has given up on a frame that pauses that long, while a request that
# reaches us in pieces on a busy machine (its writer descheduled between
# them for some tens of ms) still arrives whole.
IDLE_GAP = 0.1
# Replies waiting to go out (the split fault spreads one over time); with
# this many queued, requests are left unread until one has gone.
MAX_QUEUED_REPLIES = 4
# Most bytes of stale requests read and dropped at once when the line takes
# our output again (see Server._unblock).
MAX_DISCARD = 1 << 20
# Filler of the overlong fault (any byte but END).
OVERLONG_BYTE = 0x55


class Hangup(Exception):
    """Raised inside the loop by the hangup fault."""


class _Pending:
    """A reply on its way out: pieces with the pause before each."""

    __slots__ = ("pieces", "action", "device")

    def __init__(self, pieces: List[Tuple[float, bytes]], action, device):
        self.pieces: Deque[Tuple[float, bytes]] = deque(pieces)
        self.action = action
        self.device = device


class Server:
    """The emulated bus on a pseudo-terminal.

    ``open()`` creates the terminal and returns the path of its slave side;
    ``serve()`` runs until :meth:`stop` is called (the command line calls it
    from SIGINT/SIGTERM), a hangup fault fires, or the ``lifeline`` reaches
    end of file; ``close()`` releases everything.

    ``lifeline``, when given, is the read end of a pipe whose write end the
    process that started the emulator keeps: when that process dies the
    pipe reaches end of file, and the loop ends as on :meth:`stop`, so an
    emulator never outlives its parent.
    """

    def __init__(self, bus: _config.Bus, *, record: Optional[str] = None,
                 link: Optional[str] = None, log=None, lifeline: Optional[int] = None,
                 tap: Optional[str] = None):
        self.bus = bus
        self.record_path = record
        self.link = link
        self.log = log
        self.t0 = time.monotonic()
        self.devices: Dict[int, _devices.DeviceState] = {
            d.address: _devices.DeviceState(d, self.t0) for d in bus.devices}
        self.streamers = [d for d in self.devices.values() if d.stream is not None]
        self.master = -1
        self.slave = -1
        self.path = ""
        self.record_fd = -1
        self.wake_r = -1
        self.wake_w = -1
        self.lifeline = -1 if lifeline is None else lifeline
        self.tap = Tap(tap) if tap is not None else None
        self.stopping = False
        self.hung_up = False
        self.orphaned = False
        self._inbuf = bytearray()
        self._last_input = 0.0
        self._current = b""           # bytes of a piece not yet fully written
        self._current_is_reply = False
        self._replies: Deque[_Pending] = deque()
        self._reply_due = 0.0
        self._hold_min = 0.0
        self._hold_max = 0.0
        self._want_out = False
        self._events = 0              # what the master is polled for
        self._backlogged = False
        self._poller = None
        self._slave_poller = None     # see _unread

    # -- set-up and tear-down ---------------------------------------------

    def open(self) -> str:
        if self.record_path is not None:
            self.record_fd = os.open(self.record_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.master, self.slave = os.openpty()
        # Raw slave: no echo, no line editing, no output processing.  The
        # slave stays open here too, so a host that closes and reopens the
        # terminal does not hang up the master side.
        tty.setraw(self.slave, termios.TCSANOW)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        if self.link is not None:
            self._make_link()
        if self.tap is not None:
            self.tap.open()
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        os.set_blocking(self.wake_w, False)
        self._poller = select.poll()
        self._events = POLLIN
        self._poller.register(self.master, self._events)
        self._poller.register(self.wake_r, POLLIN)
        self._slave_poller = select.poll()
        self._slave_poller.register(self.slave, POLLIN)
        if self.lifeline >= 0:
            os.set_blocking(self.lifeline, False)
            self._poller.register(self.lifeline, POLLIN)
        now = time.monotonic()
        for d in self.streamers:
            d.stream.next_due = now
        return self.path

    def _make_link(self) -> None:
        link = self.link
        if os.path.lexists(link) and not os.path.islink(link):
            raise OSError(errno.EEXIST, "exists and is not a symbolic link", link)
        tmp = "%s.%d.tmp" % (link, os.getpid())
        try:
            os.symlink(self.path, tmp)
            os.replace(tmp, link)
        except OSError as e:
            # Name the link, not the terminal it points to nor the temporary name.
            if os.path.islink(tmp):
                os.unlink(tmp)
            raise OSError(e.errno, e.strerror, link) from None

    def close(self) -> None:
        if self.tap is not None:
            if self.tap.dropped and self.log:
                self.log("tap: dropped %d byte(s) that its reader left unread" % self.tap.dropped)
            self.tap.close()
        if self.link is not None:
            try:
                if os.readlink(self.link) == self.path:
                    os.unlink(self.link)
            except OSError:
                pass
        for name in ("master", "slave", "record_fd", "wake_r", "wake_w", "lifeline"):
            fd = getattr(self, name)
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
                setattr(self, name, -1)

    def stop(self, *_args: Any) -> None:
        """Ask the loop to end; safe to call from a signal handler."""
        self.stopping = True

    def wakeup_fd(self) -> int:
        """A descriptor for :func:`signal.set_wakeup_fd`."""
        return self.wake_w

    # -- the loop -----------------------------------------------------------

    def serve(self) -> None:
        poll = self._poller.poll
        master = self.master
        try:
            while not self.stopping:
                self._set_events()
                events = poll(self._timeout_ms())
                polled = time.monotonic()
                heard = False
                for fd, ev in events:
                    if fd == master:
                        if ev & POLLOUT and self._want_out:
                            self._unblock()
                        if ev & POLLIN and self._listening():
                            heard = True
                            self._read()
                    elif fd == self.lifeline:
                        self._check_lifeline()
                    else:
                        self._drain_wakeup()
                if not heard and self._inbuf and self._events & POLLIN:
                    self._check_idle(polled)
                if not self.stopping:
                    self._take_requests(time.monotonic())
                    self._pump()
        except Hangup:
            self.hung_up = True

    def _check_lifeline(self) -> None:
        """End the loop once the lifeline's writer has gone (end of file)."""
        try:
            while True:
                if not os.read(self.lifeline, 64):
                    break
        except (BlockingIOError, InterruptedError):
            return        # still open: whatever was written means nothing
        except OSError:
            pass          # an error on the lifeline: as good as gone
        self.orphaned = True
        self.stopping = True

    def _drain_wakeup(self) -> None:
        try:
            while os.read(self.wake_r, 64):
                pass
        except OSError:
            pass

    def _timeout_ms(self) -> int:
        timeout = self._output_timeout_ms()
        if self._inbuf and self._events & POLLIN:
            # wake up to drop a partial frame once the line has been idle
            idle = self._ms(self._last_input + IDLE_GAP - time.monotonic())
            if timeout < 0 or idle < timeout:
                return idle
        return timeout

    def _output_timeout_ms(self) -> int:
        """Until the next reply piece or stream frame is due (-1: none)."""
        if self._current:
            return -1 if self._want_out else 0
        now = time.monotonic()
        if self._replies:
            return self._ms(self._reply_due - now)
        due = None
        for d in self.streamers:
            s = d.stream
            if s.burst_left:
                t = now
            elif s.running:
                t = s.next_due
            else:
                continue
            if due is None or t < due:
                due = t
        if due is None:
            return -1
        if due <= now and (self._backlogged or not self._stream_allowed(now)):
            return 1
        return self._ms(due - now)

    @staticmethod
    def _ms(seconds: float) -> int:
        if seconds <= 0:
            return 0
        return int(seconds * 1000.0) + 1

    # -- input --------------------------------------------------------------

    def _listening(self) -> bool:
        """Whether to read requests: not while our replies cannot go out.

        Like a device whose transmitter is busy, the emulator takes no
        request while the host leaves its replies unread (a write is
        blocked) or while MAX_QUEUED_REPLIES wait to go out; requests that
        came meanwhile stay in the terminal, whose buffer then stops the
        host's writes.  So memory and the reply queue stay bounded.
        """
        return (not self._want_out and len(self._replies) < MAX_QUEUED_REPLIES
                and self._inbuf.find(0xC0) < 0)

    def _set_events(self) -> None:
        events = (POLLIN if self._listening() else 0) | (POLLOUT if self._want_out else 0)
        if events != self._events:
            self._events = events
            self._poller.modify(self.master, events)

    def _read_master(self, size: int) -> bytes:
        try:
            data = os.read(self.master, size)
            if self.tap is not None:
                self.tap.copy(data)
            return data
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError as e:
            if e.errno == errno.EIO:   # no slave open at the moment
                return b""
            raise

    def _read(self) -> None:
        data = self._read_master(4096)
        if not data:
            return
        now = time.monotonic()
        self._last_input = now
        self._inbuf += data
        self._take_requests(now)

    def _take_requests(self, now: float) -> None:
        """Answer the complete requests held, as far as replies may be queued."""
        buf = self._inbuf
        while not self._want_out and len(self._replies) < MAX_QUEUED_REPLIES:
            end = buf.find(0xC0)
            if end < 0:
                break
            frame = bytes(buf[:end + 1])
            del buf[:end + 1]
            if end > 0:
                self._request(frame, now)
        if len(buf) > MAX_INPUT and buf.find(0xC0) < 0:
            self._drop_input("%d bytes without a frame end" % len(buf))

    def _check_idle(self, polled: float) -> None:
        """Drop a partial frame once the line has been silent for IDLE_GAP.

        The silence counts from our last read to a poll that found nothing,
        so it is silence seen on the line: time this process spent
        descheduled never cuts a request that was arriving meanwhile.
        """
        if polled - self._last_input < IDLE_GAP or self._inbuf.find(0xC0) >= 0:
            return
        if self._poller_now_readable():
            return
        self._drop_input("an unfinished frame after %.0f ms of silence"
                         % ((polled - self._last_input) * 1000.0))

    def _poller_now_readable(self) -> bool:
        probe = select.poll()
        probe.register(self.master, POLLIN)
        return any(ev & POLLIN for _fd, ev in probe.poll(0))

    def _drop_input(self, what: str) -> None:
        if self.log:
            self.log("dropped %d byte(s) of input: %s" % (len(self._inbuf), what))
        del self._inbuf[:]

    def _unblock(self) -> None:
        """The terminal takes our output again after the host left it unread
        until it was full (it has flushed or read its input).

        All that piled up meanwhile is stale: the rest of the piece being
        written, the replies queued behind it, and the requests that came
        while we were not listening (a device does not hear while it
        transmits).  They are dropped, so the host's next request gets its
        own answer, never one meant for an earlier request.  The devices
        have acted on the requests they answered, though: the stream actions
        of the dropped replies still happen.
        """
        now = time.monotonic()
        replies = len(self._replies)
        for pending in self._replies:
            if pending.action is not None:
                self._stream_action(pending.device, pending.action, now)
        self._current = b""
        self._replies.clear()
        self._want_out = False
        stale = len(self._inbuf)
        del self._inbuf[:]
        while stale < MAX_DISCARD:
            data = self._read_master(65536)
            if not data:
                break
            stale += len(data)
        self._last_input = time.monotonic()
        if self.log:
            self.log("the host left our output unread until it was full: dropped %d queued "
                     "repl%s and %d byte(s) of requests sent meanwhile"
                     % (replies, "y" if replies == 1 else "ies", stale))

    def _request(self, frame: bytes, now: float) -> None:
        """One request frame from the host, END included."""
        if self.record_fd >= 0:
            os.write(self.record_fd, (wire.hexline(frame) + "\n").encode("ascii"))
        decoded = wire.decode(frame)
        dev = self.devices.get(decoded[0]) if decoded else None
        if dev is None:
            if self.log:
                self.log("-> %s  (no device)" % wire.hexline(frame))
            return
        reply = dev.handle(decoded, now)
        pieces = self._pieces(frame, reply)
        if self.log:
            self.log("-> %s  %s %s%s" % (wire.hexline(frame), dev.cfg.name, reply.label and reply.label + ": ",
                                         reply.describe() if pieces else "(silent)"))
        if not pieces:
            return
        if not self._replies:
            self._reply_due = now + pieces[0][0]
        self._replies.append(_Pending(pieces, reply.action, dev))
        self._pump()

    def _pieces(self, frame: bytes, reply: _devices.Reply) -> List[Tuple[float, bytes]]:
        f = reply.fault
        if f is None:
            return [(0.0, reply.frame())]
        if f.hangup:
            raise Hangup()
        if f.silent:
            return []
        body = bytes((OVERLONG_BYTE,)) * f.overlong if f.overlong else reply.frame(bad_crc=f.bad_crc)
        out = (frame if f.echo else b"") + b"\xc0" * f.leading_end + body + f.trailing
        if f.split_pieces < 2:
            return [(0.0, out)]
        size = max(1, -(-len(out) // f.split_pieces))
        gap = f.split_gap_ms / 1000.0
        return [(0.0 if i == 0 else gap, out[i:i + size]) for i in range(0, len(out), size)]

    # -- output -------------------------------------------------------------

    def _write_current(self) -> bool:
        """Write what is left of the current piece; True when it is all out."""
        try:
            n = os.write(self.master, self._current)
        except (BlockingIOError, InterruptedError):
            n = 0
        if self.tap is not None:
            self.tap.copy(self._current[:n])
        self._current = self._current[n:]
        if self._current:
            self._set_want_out(True)
            return False
        self._set_want_out(False)
        return True

    def _set_want_out(self, on: bool) -> None:
        if on != self._want_out:
            self._want_out = on
            self._set_events()

    def _pump(self) -> None:
        """Put as much as may go now on the line: replies first, then streams."""
        while True:
            if self._want_out:
                return      # blocked: _unblock() resumes once the terminal takes bytes again
            if self._current:
                if not self._write_current():
                    return
                now = time.monotonic()
                if self._current_is_reply:
                    self._piece_done(now)
                continue
            now = time.monotonic()
            if self._replies:
                if now < self._reply_due:
                    return
                pending = self._replies[0]
                _gap, data = pending.pieces.popleft()
                self._current = data
                self._current_is_reply = True
                continue
            if not self._stream_frame(now):
                return

    def _piece_done(self, now: float) -> None:
        pending = self._replies[0]
        if pending.pieces:
            self._reply_due = now + pending.pieces[0][0]
            return
        self._replies.popleft()
        if self._replies:
            self._reply_due = now + self._replies[0].pieces[0][0]
        self._hold_min = now + STREAM_HOLD_MIN
        self._hold_max = now + STREAM_HOLD_MAX
        if pending.action is not None:
            self._stream_action(pending.device, pending.action, now)

    def _stream_action(self, dev: _devices.DeviceState, action: Tuple, now: float) -> None:
        s = dev.stream
        if action[0] == "start":
            if not s.running:
                s.running = True
                s.next_due = now
        elif action[0] == "stop":
            s.running = False
            s.burst_left = 0
        elif action[0] == "burst":
            s.burst_left += action[1]

    def _stream_allowed(self, now: float) -> bool:
        if self._inbuf and now - self._last_input < REQUEST_HOLD:
            return False
        if now < self._hold_min:
            return False
        if now >= self._hold_max:
            return True
        return self._unread() == 0

    def _unread(self) -> int:
        """Bytes written to the terminal that the host has not read yet.

        The kernel moves what the master side writes into the terminal's
        input in the background, and FIONREAD counts only what has arrived:
        right after a write it often reads 0.  A poll of the terminal side
        first waits for what is on its way (the line discipline's poll
        finishes that move when it finds no input)."""
        try:
            self._slave_poller.poll(0)
            buf = fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0")
            return struct.unpack("i", buf)[0]
        except OSError:
            return 0

    def _stream_frame(self, now: float) -> bool:
        """Start writing one due stream frame; False if none may go now."""
        for d in self.streamers:
            s = d.stream
            if s.burst_left:
                pass
            elif s.running and s.next_due <= now:
                pass
            else:
                continue
            if not self._stream_allowed(now):
                return False
            backlog = self._unread() > STREAM_BACKLOG
            if s.burst_left:
                if backlog:
                    self._backlogged = True
                    return False
                s.burst_left -= 1
            else:
                period = 1.0 / s.cfg.rate
                s.next_due += period
                if s.next_due < now - 4 * period:
                    s.next_due = now + period   # fell behind: do not catch up
            self._backlogged = False
            frame = s.next_frame()
            if frame is not None and not backlog:
                self._current = frame
                self._current_is_reply = False
            return True
        return False
