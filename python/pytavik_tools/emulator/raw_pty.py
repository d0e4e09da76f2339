"""The emulator's pseudo-terminals (the bus's own and its tap's), made raw
and reached by a symbolic link."""

from __future__ import annotations

import os
import termios
import tty
from typing import Optional, Tuple

from .links import make_link


def open_raw_pty(link: Optional[str]) -> Tuple[int, int, str]:
    """A new pseudo-terminal and, unless ``link`` is None, a symbolic link at
    ``link`` to it: ``(master, slave, path)``.  The slave side is raw, so that
    bytes go through unchanged, and stays open here, so that the terminal does
    not hang up while no host has it open (or one closes and reopens it); the
    master side does not block.  Nothing is left open on a failure."""
    master, slave = os.openpty()
    try:
        tty.setraw(slave, termios.TCSANOW)
        os.set_blocking(master, False)
        path = os.ttyname(slave)
        if link is not None:
            make_link(path, link)
    except BaseException:
        os.close(master)
        os.close(slave)
        raise
    return master, slave, path
