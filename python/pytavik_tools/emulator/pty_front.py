"""The emulator's end of the line: a pseudo-terminal and the process's lifelines.

:class:`BusTerminal` opens a pseudo-terminal whose slave side is the bus the
host opens (raw: no echo, no line editing, no output processing), optionally
keeps a symbolic link to it (:meth:`unplug` closes the terminal, as an
adapter pulled out; :meth:`plug` brings up a new one behind the same link), and holds the descriptors that end the serving
loop from outside: a self-pipe for signal handlers (:meth:`wakeup_fd`) and
the read end of a ``lifeline`` pipe whose writer is the process that started
the emulator.  It reads and writes the master side without blocking and
tells how many bytes the host has not read yet.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import select
import struct
import termios
from typing import Any, Callable, Optional

from .descriptors import close_descriptors
from .links import remove_link
from .raw_pty import open_raw_pty
from .tap import Tap

POLLIN = select.POLLIN


class BusTerminal:
    """The pseudo-terminal of the bus and the descriptors the loop watches.

    ``open()`` creates the terminal (and the link, if asked) and returns the
    slave's path; ``close()`` releases every descriptor and removes the link
    if it still points to this terminal.
    """

    def __init__(self, *, link: Optional[str] = None, lifeline: Optional[int] = None,
                 tap: Optional[str] = None, log: Optional[Callable[[str], None]] = None):
        self.link = link
        # A second terminal that hears all traffic, as a second adapter on the
        # bus would (emulate --tap).
        self.tap = Tap(tap) if tap is not None else None
        self.log = log
        self.master = -1
        self.slave = -1
        self.path = ""
        self.wake_r = -1
        self.wake_w = -1
        self.lifeline = -1 if lifeline is None else lifeline
        self._slave_poller: Any = None     # see unread()
        # What close() releases; the lifeline is ours from now on.
        self._resources = contextlib.ExitStack()
        self._resources.callback(close_descriptors, self, "lifeline")

    # -- set-up and tear-down ---------------------------------------------

    def open(self) -> str:
        """Open the terminal, the tap and the wake-up pipe; the terminal's
        path.  What was opened before a failure is closed again."""
        with contextlib.ExitStack() as opened:
            self.plug()
            opened.callback(self.unplug)
            # The tap is a second adapter on the bus: it stays when the host's
            # adapter is pulled out.
            if self.tap is not None:
                self.tap.open()
                opened.callback(self._close_tap, self.tap)
            self.wake_r, self.wake_w = os.pipe()
            opened.callback(close_descriptors, self, "wake_r", "wake_w")
            os.set_blocking(self.wake_r, False)
            os.set_blocking(self.wake_w, False)
            if self.lifeline >= 0:
                os.set_blocking(self.lifeline, False)
            self._resources.enter_context(opened.pop_all())
        return self.path

    # -- the adapter pulled out and plugged back ------------------------------

    @property
    def plugged(self) -> bool:
        return self.master >= 0

    def plug(self) -> str:
        """Bring up the terminal (a new one after :meth:`unplug`) and its
        link; its path.  Plugged already: nothing changes."""
        if self.plugged:
            return self.path
        self.master, self.slave, self.path = open_raw_pty(self.link)
        # A poll object, not a selector: see unread().
        self._slave_poller = select.poll()
        self._slave_poller.register(self.slave, POLLIN)
        return self.path

    def unplug(self) -> None:
        """Pull the adapter out: remove the link and close the terminal, so
        that the host's descriptor on it hangs up."""
        if not self.plugged:
            return
        self._remove_link()
        close_descriptors(self, "master", "slave")
        self._slave_poller = None

    def close(self) -> None:
        self._resources.close()

    def _close_tap(self, tap: Tap) -> None:
        if tap.dropped and self.log:
            self.log("tap: dropped %d byte(s) that its reader left unread" % tap.dropped)
        tap.close()

    def _remove_link(self) -> None:
        if self.link is not None:
            remove_link(self.path, self.link)

    def wakeup_fd(self) -> int:
        """A descriptor for :func:`signal.set_wakeup_fd`."""
        return self.wake_w

    def drain_wakeup(self) -> None:
        try:
            while os.read(self.wake_r, 64):
                pass
        except OSError:
            pass

    def lifeline_gone(self) -> bool:
        """Whether the lifeline's writer has gone (end of file, or an error)."""
        try:
            while True:
                if not os.read(self.lifeline, 64):
                    return True
        except (BlockingIOError, InterruptedError):
            return False  # still open: whatever was written means nothing
        except OSError:
            return True   # an error on the lifeline: as good as gone

    # -- the master side ----------------------------------------------------

    def read(self, size: int) -> bytes:
        """What the host has written, up to ``size`` bytes; b"" if nothing."""
        try:
            data = os.read(self.master, size)
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError as e:
            if e.errno == errno.EIO:   # no slave open at the moment
                return b""
            raise
        if self.tap is not None:
            self.tap.copy(data)
        return data

    def write(self, data: bytes) -> int:
        """Write what the terminal takes now; the number of bytes written."""
        try:
            n = os.write(self.master, data)
        except (BlockingIOError, InterruptedError):
            return 0
        if self.tap is not None:
            self.tap.copy(data[:n])
        return n

    def readable_now(self) -> bool:
        """Whether input from the host waits on the master side at this moment.

        A one-off poll(2): it asks the terminal itself, which first moves
        what is on its way from the slave side (a selector's epoll would
        answer from what it last heard)."""
        probe = select.poll()
        probe.register(self.master, POLLIN)
        return any(ev & POLLIN for _fd, ev in probe.poll(0))

    def unread(self) -> int:
        """Bytes written to the terminal that the host has not read yet.

        The kernel moves what the master side writes into the terminal's
        input in the background, and FIONREAD counts only what has arrived:
        right after a write it often reads 0.  A poll of the terminal side
        first waits for what is on its way (the line discipline's poll
        finishes that move when it finds no input).  That takes poll(2),
        which calls the terminal's poll each time; epoll_wait, under a
        selector, calls it only for descriptors it has been woken for."""
        try:
            self._slave_poller.poll(0)
            buf = fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0")
            unread: int = struct.unpack("i", buf)[0]
            return unread
        except OSError:
            return 0
