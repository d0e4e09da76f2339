"""Symbolic links to the emulator's terminals (``emulate --link``, ``--tap``).

:func:`make_link` puts a link in place at once (a reader never finds the name
missing or half made); :func:`remove_link` takes it away again, but only while
it still points to the terminal it was made for, so that a link a later run
has put in its place survives.
"""

from __future__ import annotations

import errno
import os


def make_link(target: str, link: str) -> None:
    """A symbolic link at ``link`` to ``target``, put in place at once; an
    OSError naming ``link`` if that fails or a file other than a link is there."""
    if os.path.lexists(link) and not os.path.islink(link):
        raise OSError(errno.EEXIST, "exists and is not a symbolic link", link)
    tmp = "%s.%d.tmp" % (link, os.getpid())
    try:
        os.symlink(target, tmp)
        os.replace(tmp, link)
    except OSError as e:
        # Name the link, not the terminal it points to nor the temporary name.
        if os.path.islink(tmp):
            os.unlink(tmp)
        raise OSError(e.errno, e.strerror, link) from None


def remove_link(target: str, link: str) -> None:
    """Remove the link at ``link`` if it still points to ``target``; quietly
    nothing if it does not, or is gone."""
    if not target:
        return
    try:
        if os.readlink(link) == target:
            os.unlink(link)
    except OSError:
        pass
