#!/usr/bin/env python3
"""Reply latency of the bus emulator.

Starts the emulator (default bus) in a child process, sends N requests and
measures, for each, the time from writing the request frame (its END is the
last byte written) to the arrival of the reply's first byte.  Prints the
median, 90th and 99th percentiles and the maximum in microseconds, beside
the same figures for a baseline: a bare echo process on a pseudo-terminal
that answers every frame with a fixed signal, which is the floor that the
terminal and the process wake-up set.

    python3 bench/emulator_latency.py [-n 2000] [--python pypy3]

The host library waits at most 10 ms for a reply; the emulator aims at a
median well under 200 us.
"""

import argparse
import contextlib
import os
import select
import subprocess
import sys
import termios
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from pytavik_tools import emulator, wire  # noqa: E402

REQUESTS = {
    "byte": b"\x01\x10",
    "long": b"\x01\x14",
    "data": b"\x01\x16",
    "command": b"\x02\x22\x34\x12",
}


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, int(round(q * (len(sorted_values) - 1)))))
    return sorted_values[i]


def measure(path, payload, n, warmup):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        frame = wire.encode(payload)
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        times = []
        for i in range(n + warmup):
            termios.tcflush(fd, termios.TCIFLUSH)
            t0 = time.perf_counter()
            os.write(fd, frame)
            if not poller.poll(1000):
                raise SystemExit("no reply to %s" % payload.hex())
            t1 = time.perf_counter()
            buf = os.read(fd, 256)
            while not buf.endswith(b"\xc0"):       # take the rest of the reply
                if not poller.poll(100):
                    break
                buf += os.read(fd, 256)
            if i >= warmup:
                times.append((t1 - t0) * 1e6)
        return sorted(times)
    finally:
        os.close(fd)


BARE_ECHO = """
import os, select, sys
fd = int(sys.argv[1])
os.write(1, b"ready\\n")
while True:
    select.select([fd], [], [])
    if b"\\xc0" in os.read(fd, 4096):
        os.write(fd, b"\\x87\\xc0")
"""


@contextlib.contextmanager
def bare_echo(python):
    """A pseudo-terminal answered by the smallest possible device process."""
    master, slave = os.openpty()
    tty.setraw(slave)
    child = subprocess.Popen([python, "-c", BARE_ECHO, str(master)], pass_fds=[master],
                             stdout=subprocess.PIPE)
    try:
        child.stdout.readline()
        yield os.ttyname(slave)
    finally:
        child.kill()
        child.wait()
        os.close(master)
        os.close(slave)


def row(name, t):
    return "%-8s %8.1f %8.1f %8.1f %8.1f" % (
        name, percentile(t, 0.5), percentile(t, 0.9), percentile(t, 0.99), t[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-n", type=int, default=2000, help="requests per kind (default 2000)")
    ap.add_argument("--warmup", type=int, default=200, help="unmeasured requests first (default 200)")
    ap.add_argument("--python", default=sys.executable, help="interpreter that runs the emulator")
    args = ap.parse_args()

    header = "%-8s %8s %8s %8s %8s" % ("request", "median", "p90", "p99", "max")
    print("%s, %d requests per kind, times in us; target: median below 200" % (args.python, args.n))
    with bare_echo(args.python) as path:
        baseline = row("any", measure(path, b"\x01\x10", args.n, args.warmup))
    with emulator.running(python=args.python) as path:
        results = [row(name, measure(path, payload, args.n, args.warmup))
                   for name, payload in REQUESTS.items()]
    print("%-45s   %s" % ("emulator", "baseline: bare echo process"))
    print("%-45s   %s" % (header, header))
    for i, line in enumerate(results):
        print("%-45s   %s" % (line, baseline if i == 0 else ""))


if __name__ == "__main__":
    main()
