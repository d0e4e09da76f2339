"""Long loops of readData, each in a child process of its own: every frame
arrives whole and in order, from one thread or from several at once, and
under PyPy the module runs collection steps of its own when PyPy's nursery
is large (see _pytavik_pypy.after_calls), none when it is small or the
collector is disabled."""
import json
import os
import platform
import subprocess
import sys

import pytest

PYPY = platform.python_implementation() == "PyPy"

# Reads FRAMES frames on each of LINKS links, one thread per link; a thread
# per link writes the frames (tag 5, sequence i & 3, 61 samples that tell
# the frame and the link apart, none of whose bytes needs escaping, so that
# a frame always fits the 128 bytes a frame may take) on its
# pseudo-terminal.  Prints what it
# found and how many collection steps the module ran.
LOOP = r"""
import gc, json, os, struct, sys, threading
import pytavik

frames, links, disable = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "disable"

def step(c):
    for _ in range(8):
        c = ((c << 1) ^ 0x07) & 0xFF if c & 0x80 else (c << 1) & 0xFF
    return c

TABLE = [step(c) for c in range(256)]

def crc8(data):
    c = 0
    for b in data:
        c = TABLE[c ^ b]
    return c

def samples(link, i):
    return [((3 * i + k) & 0x7F) | (((i >> 7) + link) & 0x7F) << 8 for k in range(61)]

def frame(link, i):
    body = bytes([5 | (i & 3) << 5, 0]) + struct.pack("<61H", *samples(link, i))
    data = body + bytes([crc8(body)])
    return data.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"

def feed(master, link):
    for start in range(0, frames, 64):
        os.write(master, b"".join(frame(link, i) for i in range(start, min(start + 64, frames))))

bad = []
def read(link):
    master, slave = os.openpty()
    line = pytavik.RS485(os.ttyname(slave), 921, timeout=5.0)
    # A writer left blocked on a full terminal (the reader stopped at a
    # wrong frame) must not hold the process: a daemon, given a bound.
    writer = threading.Thread(target=feed, args=(master, link), daemon=True)
    writer.start()
    try:
        for i in range(frames):
            try:
                got = line.readData(10.0)
            except Exception as e:
                got = e
            if not isinstance(got, tuple) or got[0] != 5 or got[1] != i or list(got[2]) != samples(link, i):
                bad.append((link, i, repr(got)[:200]))
                return
    finally:
        writer.join(30)
        line.close()
        os.close(master)
        os.close(slave)

if disable:
    gc.disable()
readers = [threading.Thread(target=read, args=(n,)) for n in range(links)]
for r in readers:
    r.start()
for r in readers:
    r.join()
steps = sys.modules["_pytavik_pypy"]._Steps.taken if "_pytavik_pypy" in sys.modules else None
print(json.dumps({"bad": bad, "steps": steps}))
"""


def loop(frames, links=1, nursery=None, disable=False):
    env = dict(os.environ, PYPY_GC_NURSERY=nursery) if nursery else None
    out = subprocess.run([sys.executable, "-c", LOOP, str(frames), str(links), "disable" if disable else "keep"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("links", [1, 3])
def test_every_frame_arrives_whole_and_in_order(links):
    # Three links read at once: a frame that another thread's frame holds
    # back from the module's slot under PyPy comes another way, unchanged.
    result = loop(3000, links)
    assert result["bad"] == []


@pytest.mark.skipif(not PYPY, reason="PyPy's collector")
@pytest.mark.parametrize("nursery, disable, stepped", [
    ("64MB", False, True),     # a nursery this large would be collected only after ~100,000 frames
    ("64MB", True, False),     # the program has disabled the collector: nothing runs behind its back
    ("1MB", False, False),     # the size PyPy takes when the cache is small: collected often enough
])
def test_collection_steps_under_pypy(nursery, disable, stepped):
    result = loop(3 * 4096 + 10, nursery=nursery, disable=disable)
    assert result["bad"] == []
    assert (result["steps"] > 0) == stepped, result
