"""Closing the descriptors an object holds in its attributes."""

from __future__ import annotations

import os
from typing import Any


def close_descriptors(owner: Any, *names: str) -> None:
    """Close each descriptor held in ``owner``'s attributes ``names`` (those
    at -1 hold none) and set the attribute to -1; an error on close is
    ignored: the descriptor is gone either way."""
    for name in names:
        fd = getattr(owner, name)
        if fd >= 0:
            try:
                os.close(fd)
            except OSError:
                pass
            setattr(owner, name, -1)
