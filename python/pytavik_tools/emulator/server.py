"""The emulated RS-485 bus: one event loop on a pseudo-terminal.

:class:`Server` answers every request frame that arrives on the terminal of
:mod:`.pty_front` as the configured devices (:mod:`.devices`) would.  It is
one single-threaded loop on a :mod:`selectors` selector that never sleeps: a
reply goes out in one write as soon as the request's END has been read (only
the *split* fault spreads a reply over time, :mod:`.shaping`).  Requests are
cut into frames by :mod:`.framing`; stream frames go out when
:mod:`.scheduler` allows, between replies and never inside one.

With a tap (:mod:`.tap`), every byte read or written goes to a second
terminal as well, as a second adapter on the bus would hear it.

The *hangup* fault closes the terminal and ends the loop, as if the adapter
had been unplugged: the host's next operation on the terminal fails.
:meth:`Server.unplug` and :meth:`Server.plug` pull the adapter out and plug
it back while the loop goes on: the terminal is closed (the host's
descriptor hangs up) and a new one comes up, behind the same ``link``.
:mod:`..cli.cmd_emulate` runs a Server as the ``pytavik emulate`` process;
:mod:`.process` starts that process for scripts and tests.
"""

from __future__ import annotations

import contextlib
import os
import selectors
import sys
import time
from collections import deque
from typing import Any, Callable, Deque, Dict, Optional, Tuple

from . import config as _config
from . import devices as _devices
from .. import wire
from . import shaping
from .framing import RequestInput
from .scheduler import Action, StreamScheduler
from .descriptors import close_descriptors
from .pty_front import BusTerminal

EVENT_READ = selectors.EVENT_READ
EVENT_WRITE = selectors.EVENT_WRITE

# What the loop calls for a descriptor that is ready: the selector key's
# data, given the events (EVENT_READ, EVENT_WRITE) that it reports.
Handler = Callable[[int], None]

# Replies waiting to go out (the split fault spreads one over time); with
# this many queued, requests are left unread until one has gone.
MAX_QUEUED_REPLIES = 4
# Most bytes of stale requests read and dropped at once when the line takes
# our output again (see Server._unblock).
MAX_DISCARD = 1 << 20
# The longest single wait of the loop, in seconds, whatever is due later.
MAX_WAIT = 60.0
# The wait, in seconds, before looking again at a stream frame that is due
# but held back until the host has read what came before it.
HELD_POLL = 0.001


class _Pending:
    """A reply on its way out: pieces with the pause before each."""

    __slots__ = ("pieces", "action", "device")

    def __init__(self, pieces: shaping.Pieces, action: Optional[Action], device: _devices.DeviceState):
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
                 link: Optional[str] = None, log: Optional[Callable[[str], None]] = None,
                 lifeline: Optional[int] = None, warn: Optional[Callable[[str], None]] = None,
                 tap: Optional[str] = None, announce: Optional[Callable[[Optional[str]], None]] = None):
        self.bus = bus
        self.warn = warn or (lambda text: print("pytavik emulate: " + text, file=sys.stderr, flush=True))
        self.record_path = record
        self.log = log
        self.t0 = time.monotonic()
        self.devices: Dict[int, _devices.DeviceState] = {
            d.address: _devices.DeviceState(d, self.t0) for d in bus.devices}
        self.terminal = BusTerminal(link=link, lifeline=lifeline, tap=tap, log=log)
        self.input = RequestInput(log)
        self.streams = StreamScheduler(self.devices.values(), self._unread, self._request_since)
        self.record_fd = -1
        # Called after each unplug (with None) and plug (with the new path)
        # that the loop carries out on request.
        self.announce = announce
        self._plug_requests: Deque[bool] = deque()
        self.stopping = False
        self.hung_up = False
        self.orphaned = False
        self._current = b""           # bytes of a piece not yet fully written
        self._current_is_reply = False
        self._replies: Deque[_Pending] = deque()
        self._reply_due = 0.0
        self._want_out = False
        self._events = 0              # what the master is watched for (0: not registered)
        self._heard = False           # the master was read in this turn of the loop
        self._selector: Optional[selectors.BaseSelector] = None
        # Bytes read from the terminal on the host's behalf that the host has
        # not read yet (a front end that carries the bus to a network).
        self.unread_elsewhere: Optional[Callable[[], int]] = None
        # What close() releases, the terminal first of all: it holds the
        # lifeline from now on.
        self._resources = contextlib.ExitStack()
        self._resources.callback(self.terminal.close)

    @property
    def path(self) -> str:
        return self.terminal.path

    @property
    def slave(self) -> int:
        return self.terminal.slave

    # -- set-up and tear-down ---------------------------------------------

    def open(self) -> str:
        """Open the recording, the terminal and the selector; the terminal's
        path.  What was opened before a failure is closed again."""
        terminal = self.terminal
        with contextlib.ExitStack() as opened:
            if self.record_path is not None:
                self.record_fd = os.open(self.record_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                opened.callback(close_descriptors, self, "record_fd")
            opened.callback(terminal.close)
            path = terminal.open()
            selector = self._selector = opened.enter_context(selectors.DefaultSelector())
            opened.callback(setattr, self, "_selector", None)
            self._watch_terminal(EVENT_READ)
            selector.register(terminal.wake_r, EVENT_READ, self._on_wakeup)
            if terminal.lifeline >= 0:
                self._watch_lifeline(selector)
            self._resources.enter_context(opened.pop_all())
        self.streams.start(time.monotonic())
        return path

    def _watch_lifeline(self, selector: selectors.BaseSelector) -> None:
        try:
            selector.register(self.terminal.lifeline, EVENT_READ, self._on_lifeline)
        except PermissionError:
            # Not a pipe but a file or /dev/null, which are always ready to
            # read: whatever it holds, its end comes at once.
            self._on_lifeline(EVENT_READ)

    def close(self) -> None:
        self._resources.close()

    # -- the adapter pulled out and plugged back ------------------------------

    def unplug(self) -> None:
        """Pull the adapter out (see :class:`.terminal.BusTerminal`).  What
        was on its way in either direction is lost; the devices keep their
        state."""
        if not self.terminal.plugged:
            return
        self._watch_terminal(0)
        self.terminal.unplug()
        self.input.clear()
        self._current = b""
        self._replies.clear()
        self._want_out = False

    def plug(self) -> str:
        """Plug the adapter back in: a new terminal; its path."""
        if self.terminal.plugged:
            return self.path
        path = self.terminal.plug()
        self._watch_terminal(EVENT_READ)
        self.streams.start(time.monotonic())
        return path

    def request_unplug(self) -> None:
        """Ask the loop to :meth:`unplug`; safe to call from a signal handler."""
        self._plug_requests.append(False)

    def request_plug(self) -> None:
        """Ask the loop to :meth:`plug`; safe to call from a signal handler."""
        self._plug_requests.append(True)

    def _carry_out_plug_requests(self) -> None:
        while self._plug_requests:
            if self._plug_requests.popleft():
                self.plug()
                if self.log:
                    self.log("plugged in: " + self.path)
                if self.announce:
                    self.announce(self.path)
            else:
                self.unplug()
                if self.log:
                    self.log("unplugged")
                if self.announce:
                    self.announce(None)

    def stop(self, *_args: Any) -> None:
        """Ask the loop to end; safe to call from a signal handler."""
        self.stopping = True

    def _unread(self) -> int:
        """Bytes of the bus's output that the host has not read yet."""
        unread = self.terminal.unread()
        if self.unread_elsewhere is not None:
            unread += self.unread_elsewhere()
        return unread

    def watch(self, fd: int, events: int, handler: Handler) -> None:
        """Watch fd for events (EVENT_READ, EVENT_WRITE) too, calling
        handler(events) when it is ready (a front end that carries the bus to
        a network, say); again to change the events or the handler."""
        assert self._selector is not None, "open() first"
        try:
            self._selector.modify(fd, events, handler)
        except KeyError:
            self._selector.register(fd, events, handler)

    def unwatch(self, fd: int) -> None:
        """Stop watching fd (before it is closed); nothing if it is not watched."""
        if self._selector is not None:
            with contextlib.suppress(KeyError):
                self._selector.unregister(fd)

    def wakeup_fd(self) -> int:
        """A descriptor for :func:`signal.set_wakeup_fd`."""
        return self.terminal.wakeup_fd()

    # -- the loop -----------------------------------------------------------

    def _on_terminal(self, events: int) -> None:
        """The terminal's master side is ready."""
        if events & EVENT_WRITE and self._want_out:
            self._unblock()
        if events & EVENT_READ and self._listening():
            self._heard = True
            self._read()

    def _on_wakeup(self, _events: int) -> None:
        """A signal came (its handler has run): the loop looks at its flags."""
        self.terminal.drain_wakeup()

    def _on_lifeline(self, _events: int) -> None:
        if self.terminal.lifeline_gone():
            self.orphaned = True
            self.stopping = True

    def serve(self) -> None:
        assert self._selector is not None, "open() first"
        select = self._selector.select
        terminal = self.terminal
        try:
            while not self.stopping:
                if self._plug_requests:
                    self._carry_out_plug_requests()
                if terminal.master < 0:   # unplugged: wait for the plug, a stop, the lifeline
                    for key, events in select(None):
                        key.data(events)
                    continue
                self._set_events()
                ready = select(self._timeout())
                polled = time.monotonic()
                self._heard = False
                for key, events in ready:
                    key.data(events)
                if not self._heard and self.input and self._events & EVENT_READ:
                    self.input.check_idle(polled, terminal.readable_now)
                if not self.stopping:
                    self._take_requests(time.monotonic())
                    self._pump()
        except shaping.Hangup:
            self.hung_up = True

    def _timeout(self) -> Optional[float]:
        """How long the loop may wait, in seconds (None: until an event)."""
        timeout = self._output_timeout()
        if self.input and self._events & EVENT_READ:
            # wake up to drop a partial frame once the line has been idle
            idle = self._wait(self.input.idle_deadline() - time.monotonic())
            if timeout is None or idle < timeout:
                return idle
        return timeout

    def _output_timeout(self) -> Optional[float]:
        """Until the next reply piece or stream frame is due (None: none)."""
        if self._current:
            return None if self._want_out else 0.0
        now = time.monotonic()
        if self._replies:
            return self._wait(self._reply_due - now)
        due = self.streams.due(now)
        if due is None:
            return None
        if due <= now and self.streams.held(now):
            return HELD_POLL
        return self._wait(due - now)

    @staticmethod
    def _wait(seconds: float) -> float:
        # The selector rounds up to its resolution: it never wakes early.
        return min(max(seconds, 0.0), MAX_WAIT)

    # -- input and backpressure ---------------------------------------------

    def _listening(self) -> bool:
        """Whether to read requests: not while our replies cannot go out.

        Like a device whose transmitter is busy, the emulator takes no
        request while the host leaves its replies unread (a write is
        blocked) or while MAX_QUEUED_REPLIES wait to go out; requests that
        came meanwhile stay in the terminal, whose buffer then stops the
        host's writes.  So memory and the reply queue stay bounded.
        """
        return (not self._want_out and len(self._replies) < MAX_QUEUED_REPLIES
                and not self.input.has_frame())

    def _set_events(self) -> None:
        events = (EVENT_READ if self._listening() else 0) | (EVENT_WRITE if self._want_out else 0)
        if events != self._events:
            self._watch_terminal(events)

    def _watch_terminal(self, events: int) -> None:
        """Watch the master side for events; 0: not at all (a selector has
        no registration without events)."""
        assert self._selector is not None
        master = self.terminal.master
        if not events:
            if self._events:
                self._selector.unregister(master)
        elif self._events:
            self._selector.modify(master, events, self._on_terminal)
        else:
            self._selector.register(master, events, self._on_terminal)
        self._events = events

    def _request_since(self) -> Optional[float]:
        return self.input.last_input if self.input else None

    def _read(self) -> None:
        data = self.terminal.read(4096)
        if not data:
            return
        now = time.monotonic()
        self.input.feed(data, now)
        self._take_requests(now)

    def _take_requests(self, now: float) -> None:
        """Answer the complete requests held, as far as replies may be queued."""
        while not self._want_out and len(self._replies) < MAX_QUEUED_REPLIES:
            frame = self.input.next_frame()
            if frame is None:
                break
            self._request(frame, now)
        self.input.check_overflow()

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
                self.streams.act(pending.device, pending.action, now)
        self._current = b""
        self._replies.clear()
        self._want_out = False
        stale = self.input.clear()
        while stale < MAX_DISCARD:
            data = self.terminal.read(65536)
            if not data:
                break
            stale += len(data)
        self.input.last_input = time.monotonic()
        if self.log:
            self.log("the host left our output unread until it was full: dropped %d queued "
                     "repl%s and %d byte(s) of requests sent meanwhile"
                     % (replies, "y" if replies == 1 else "ies", stale))

    def _request(self, frame: bytes, now: float) -> None:
        """One request frame from the host, END included."""
        if self.record_fd >= 0:
            self._record(frame)
        decoded = wire.decode(frame)
        dev = self.devices.get(decoded[0]) if decoded else None
        if dev is None:
            if self.log:
                self.log("-> %s  (no device)" % wire.hexline(frame))
            return
        reply = dev.handle(decoded, now)
        pieces = shaping.pieces(frame, reply)
        if self.log:
            self.log("-> %s  %s %s%s" % (wire.hexline(frame), dev.cfg.name, reply.label and reply.label + ": ",
                                         reply.describe() if pieces else "(silent)"))
        if not pieces:
            return
        if not self._replies:
            self._reply_due = now + pieces[0][0]
        self._replies.append(_Pending(pieces, reply.action, dev))
        self._pump()

    def _record(self, frame: bytes) -> None:
        """Append the request to the recording; a recording that cannot be
        written stops, with one line on stderr, and the bus goes on."""
        line = (wire.hexline(frame) + "\n").encode("ascii")
        try:
            while line:
                line = line[os.write(self.record_fd, line):]
        except OSError as e:
            os.close(self.record_fd)
            self.record_fd = -1
            self.warn("cannot write the recording %s: %s; recording stopped, the bus goes on"
                      % (self.record_path, e.strerror or e))

    # -- output -------------------------------------------------------------

    def _write_current(self) -> bool:
        """Write what is left of the current piece; True when it is all out."""
        n = self.terminal.write(self._current)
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
            taken, frame = self.streams.take(now)
            if not taken:
                return
            if frame is not None:
                self._current = frame
                self._current_is_reply = False

    def _piece_done(self, now: float) -> None:
        pending = self._replies[0]
        if pending.pieces:
            self._reply_due = now + pending.pieces[0][0]
            return
        self._replies.popleft()
        if self._replies:
            self._reply_due = now + self._replies[0].pieces[0][0]
        self.streams.reply_done(now)
        if pending.action is not None:
            self.streams.act(pending.device, pending.action, now)
