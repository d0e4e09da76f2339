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

from .descriptors import close_descriptors
from .links import remove_link
from .raw_pty import open_raw_pty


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
        """Create the terminal and the link; the terminal's path.  Nothing is
        left open on a failure."""
        self.master, self.slave, self.path = open_raw_pty(self.link)
        self._resources.callback(close_descriptors, self, "master", "slave")
        self._resources.callback(remove_link, self.path, self.link)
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

