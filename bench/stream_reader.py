#!/usr/bin/env python3
"""What reading a stream costs per frame, bare and through the stream helper.

A writer process puts N stream frames (tag 5, 8 samples, like the emulated
default streamer) on a pseudo-terminal as fast as the terminal takes them;
this process reads them with pytavik.RS485, in four ways:

  readData        a bare loop around link.readData(1.0)
  StreamReader    pytavik_tools.streaming.StreamReader (figures included)
  + .csv          the same, recording every frame to a CSV file
  + .jsonl        the same, recording every frame to a JSON lines file

and prints frames per second and microseconds per frame for each (the
median of --repeat runs).  The writer is rarely the limit: it only copies
prepared bytes.

    python3 bench/stream_reader.py [-n 20000] [--repeat 3]
"""

import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import pytavik  # noqa: E402

from pytavik_tools import wire  # noqa: E402
from pytavik_tools.streaming import recording  # noqa: E402
from pytavik_tools.streaming import StreamReader  # noqa: E402

WRITER = """
import os, sys
fd, path = int(sys.argv[1]), sys.argv[2]
with open(path, "rb") as f:
    data = f.read()
view = memoryview(data)
while view:
    view = view[os.write(fd, view[:4096]):]
"""


def frames(n):
    out = bytearray()
    for k in range(1, n + 1):
        body = bytes(((k & 3) << 5 | 5, 0)) + struct.pack("<8H", *((8 * k + i) & 0xFFFF for i in range(8)))
        out += wire.escape(body + bytes((wire.crc8(body),))) + b"\xc0"
    return bytes(out)


def bare(link, n):
    got = 0
    while got < n and link.readData(1.0) is not None:
        got += 1
    return got


def helper(link, n, out=None):
    recorder = recording.open_recorder(out) if out else None
    got = 0
    for frame in StreamReader(link, frames=n, wait=1.0):
        if recorder is not None:
            recorder.write(frame)
        got += 1
    if recorder is not None:
        recorder.close()
    return got


def one_run(data_path, n, read):
    master, slave = os.openpty()
    link = pytavik.RS485(os.ttyname(slave), 921)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(master), data_path], pass_fds=[master])
    try:
        started = time.perf_counter()
        got = read(link)
        seconds = time.perf_counter() - started
    finally:
        writer.wait()
        link.close()
        os.close(master)
        os.close(slave)
    if got != n:
        raise SystemExit("read %d frames of %d" % (got, n))
    return seconds


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("-n", type=int, default=20000, help="frames per run (default 20000)")
    p.add_argument("--repeat", type=int, default=3, help="runs per way, the median counts (default 3)")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        data_path = os.path.join(tmp, "frames.bin")
        with open(data_path, "wb") as f:
            f.write(frames(args.n))
        ways = [
            ("readData", lambda link: bare(link, args.n)),
            ("StreamReader", lambda link: helper(link, args.n)),
            ("+ .csv", lambda link: helper(link, args.n, os.path.join(tmp, "run.csv"))),
            ("+ .jsonl", lambda link: helper(link, args.n, os.path.join(tmp, "run.jsonl"))),
        ]
        print("%s %s, %d frames of 8 samples per run, median of %d"
              % (sys.implementation.name, sys.version.split()[0], args.n, args.repeat))
        for name, read in ways:
            seconds = statistics.median(one_run(data_path, args.n, read) for _ in range(args.repeat))
            print("  %-13s %9.0f frames/s  %6.1f us/frame" % (name, args.n / seconds, 1e6 * seconds / args.n))


if __name__ == "__main__":
    main()
