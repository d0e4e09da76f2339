import gc
import os
import termios

import pytest


def collect():
    """Destroys what was dropped: PyPy frees objects only on collection."""
    gc.collect()
    gc.collect()


def open_fds():
    """Descriptors this process has open, once dropped objects are gone."""
    collect()
    return len(os.listdir("/proc/self/fd"))


def split_doc(function):
    """The signature line pybind11 puts ahead of a docstring, and the docstring."""
    signature, sep, text = function.__doc__.partition("\n\n")
    assert sep and text.endswith("\n")
    return signature, text[:-1]  # pybind11 closes the text with a line feed


class Terminal:
    """A pseudo-terminal whose terminal side a link can open by path.

    The test keeps its own descriptors on both sides for the whole test, so
    the terminal's settings can be read before, during and after a link.
    """

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


@pytest.fixture
def terminal():
    t = Terminal()
    yield t
    t.close()
