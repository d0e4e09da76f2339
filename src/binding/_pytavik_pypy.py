"""The Python side of the extension module pytavik under PyPy (private).

PyPy emulates CPython's C API; where that emulation costs too much, or
crashes, the class RS485 gets a thin Python wrapper from here at import.
"""

import gc
import time
from array import array
from collections import deque

# A nursery of at most this size is collected often enough by itself.
SMALL_NURSERY = 4 << 20
# The collection steps that after_calls runs spend about this share of the
# process's processor time, at most, on the major collection.
STEP_SHARE = 0.02
# What steps cost is judged from the last this many (a major collection
# takes a few steps).
STEPS_MEASURED = 8


def nursery_size(stats=None):
    """The size of PyPy's nursery in bytes, 0 if unknown."""
    stats = stats if stats is not None else gc.get_stats()
    size = getattr(getattr(stats, "_s", None), "nursery_size", None)
    if isinstance(size, int):
        return size
    text = str(getattr(stats, "nursery_size", ""))          # as printed, e.g. '240.0MB'
    for unit, scale in (("GB", 1 << 30), ("MB", 1 << 20), ("kB", 1 << 10), ("B", 1)):
        if text.endswith(unit):
            try:
                return int(float(text[:-len(unit)]) * scale)
            except ValueError:
                break
    return 0


class _Steps:
    """When after_calls last ran a collection step, and what steps cost."""

    large_nursery = nursery_size() > SMALL_NURSERY
    ended = 0.0              # the process time at the end of the last step
    turns = 0                # after_calls since then
    # Per step: its processor time and the turns before it.
    measured = deque(maxlen=STEPS_MEASURED)
    taken = 0                # how many ran


def after_calls():
    """Called from C every few thousand calls of the device methods.

    Under PyPy every call into C allocates a little in the collector's
    nursery, and what C makes lives in malloc'd memory until the next minor
    collection.  With a large nursery (PyPy takes half the cache size that
    the processor reports: hundreds of MiB on some machines) that comes
    late, and a loop of calls that never collects grows by the nursery's
    size and as much again.  Here a collection step runs instead, unless
    the collector is disabled: a minor collection, whose work (freeing what
    the calls made) grows with the calls since the last one and is owed
    anyway, and a step of the major collection, whose work grows with the
    heap.  The steps are spaced so that the major collection's share, the
    part of a step's time beyond the least time per turn seen, stays about
    STEP_SHARE of the processor time: on a large heap they come less
    often."""
    steps = _Steps
    if not steps.large_nursery or not gc.isenabled():
        return
    steps.turns += 1
    start = time.process_time()
    measured = steps.measured
    if measured:
        minor = min(cost / turns for cost, turns in measured)
        major = sum(cost - minor * turns for cost, turns in measured) / len(measured)
        if (start - steps.ended) * STEP_SHARE < major:
            return
    gc.collect_step()
    steps.ended = time.process_time()
    measured.append((steps.ended - start, steps.turns))
    steps.turns = 0
    steps.taken += 1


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


def frame_slot(items):
    """The array that readData's C part writes its frames to (see _frames);
    C takes its buffer once and keeps it."""
    return array("H", bytes(2 * items))


def _frames(read, slot):
    """Every object that C makes costs a proxy under PyPy, which only its
    major collections free, and an array filled from C through its buffer
    keeps memory for good on every export: readData's C part hands over a
    frame in slot, an array('H') whose buffer it took once, or while
    another thread's frame holds the slot in a bytes object of the same
    items: the sample count plus one (0 frees the slot), the tag, the frame
    number's low and high halves, then the samples.  The array and the
    tuple are made here."""

    def readData(self, timeout=0.0):
        got = read(self, timeout)
        if got is None:
            return None
        if got is slot:
            samples = slot[4:slot[0] + 3]
            tag = slot[1]
            number = slot[2] | slot[3] << 16
            slot[0] = 0
            return tag, number, samples
        frame = array("H", got)
        tag = frame[1]
        number = frame[2] | frame[3] << 16
        del frame[:4]
        return tag, number, frame

    readData.__name__ = "readData"
    readData.__qualname__ = "RS485.readData"
    readData.__module__ = "pytavik"
    readData.__doc__ = read.__doc__
    return readData


def finish(cls, slot):
    """Puts the wrappers on the class RS485; slot shows readData's frame
    slot."""
    for name in ("askRaw", "sendData"):
        setattr(cls, name, _look_first(name, getattr(cls, name)))
    cls.readData = _frames(cls.readData, slot)
