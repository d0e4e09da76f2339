"""The Python side of the extension module pytavik under PyPy (private).

PyPy emulates CPython's C API; where that emulation costs too much, or
crashes, the class RS485 gets a thin Python wrapper from here at import.
"""

from array import array


def point():
    """Does nothing: PyPy runs due signal handlers only when Python code
    runs, so C calls this to let them run."""


def _look_first(name, method):
    """PyPy's C-API emulation crashes as it hands a released memoryview to
    C, before any check in C could run: the methods that take buffers look at
    the argument in Python first (asking a released view for its size raises
    the error that exporting it should)."""

    def guarded(self, *args, **kwargs):
        for value in args + tuple(kwargs.values()):
            if type(value) is memoryview:
                value.nbytes
        return method(self, *args, **kwargs)

    guarded.__name__ = name
    guarded.__qualname__ = "RS485." + name
    guarded.__module__ = "pytavik"
    guarded.__doc__ = method.__doc__
    return guarded


def _frames(read):
    """Every object that C makes costs a proxy under PyPy, which its
    collector frees late, and an array filled from C through its buffer
    keeps memory for good: readData's C part returns one bytes object of
    16-bit items, the tag and the frame number (low and high 16 bits) ahead
    of the samples, and the array and the tuple are made here."""

    def readData(self, timeout=0.0):
        items = read(self, timeout)
        if items is None:
            return None
        frame = array("H", items)
        tag = frame[0]
        number = frame[1] | frame[2] << 16
        del frame[:3]
        return tag, number, frame

    readData.__name__ = "readData"
    readData.__qualname__ = "RS485.readData"
    readData.__module__ = "pytavik"
    readData.__doc__ = read.__doc__
    return readData


def finish(cls):
    """Puts the wrappers on the class RS485."""
    for name in ("askRaw", "sendData"):
        setattr(cls, name, _look_first(name, getattr(cls, name)))
    cls.readData = _frames(cls.readData)
