"""The emulator's tap: a second pseudo-terminal that hears the whole bus.

A :class:`Tap` carries a copy of every byte that goes over the emulated
line, in both directions and in the order it went (the host's requests as
the emulator reads them, the replies and stream frames as it writes them),
as a second adapter on the same pair of wires would hear it:
``pytavik monitor --port PATH`` watches it.  The tap is only ever written:
what a program writes into its far side is never read.  A copy that the
far side leaves unread until the terminal is full is dropped (and counted)
rather than ever holding up the bus.
"""

from __future__ import annotations

import contextlib
import errno
import os
import termios
import tty

from .descriptors import close_descriptors
from .links import make_link, remove_link


class Tap:
    """A pseudo-terminal for a copy of the traffic, reached by the symbolic link ``link``."""

    def __init__(self, link: str):
        self.link = link
        self.master = -1
        self.slave = -1
        self.path = ""
        self.dropped = 0
        self._resources = contextlib.ExitStack()   # what close() releases

    def open(self) -> str:
        """Create the terminal and the link; the terminal's path.  What was
        made before a failure is closed again."""
        with contextlib.ExitStack() as opened:
            self.master, self.slave = os.openpty()
            opened.callback(close_descriptors, self, "master", "slave")
            # The slave side stays open here, so the tap does not hang up while
            # no watcher has it open; raw, so that it carries bytes unchanged.
            tty.setraw(self.slave, termios.TCSANOW)
            os.set_blocking(self.master, False)
            self.path = os.ttyname(self.slave)
            make_link(self.path, self.link)
            opened.callback(remove_link, self.path, self.link)
            self._resources.enter_context(opened.pop_all())
        return self.path

    def copy(self, data: bytes) -> None:
        """Put a copy of ``data`` on the tap, dropping what does not fit now."""
        if self.master < 0 or not data:
            return
        try:
            n = os.write(self.master, data)
        except (BlockingIOError, InterruptedError):
            n = 0
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            n = 0
        self.dropped += len(data) - n

    def close(self) -> None:
        self._resources.close()

