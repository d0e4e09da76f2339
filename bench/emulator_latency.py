#!/usr/bin/env python3
"""Reply latency of the bus emulator.

Starts the emulator (default bus) in a child process, sends N requests and
measures, for each, the time from writing the request frame (its END is the
last byte written) to the arrival of the reply's first byte.  Prints the
median, 90th and 99th percentiles and the maximum in microseconds.

    python3 bench/emulator_latency.py [-n 2000] [--python pypy3]

The host library waits at most 10 ms for a reply; the emulator aims at a
median well under 200 us.
"""

import argparse
import os
import select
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-n", type=int, default=2000, help="requests per kind (default 2000)")
    ap.add_argument("--warmup", type=int, default=200, help="unmeasured requests first (default 200)")
    ap.add_argument("--python", default=sys.executable, help="interpreter that runs the emulator")
    args = ap.parse_args()

    with emulator.running(python=args.python) as path:
        print("emulator: %s, %d requests per kind, times in us" % (args.python, args.n))
        print("%-8s %8s %8s %8s %8s" % ("request", "median", "p90", "p99", "max"))
        for name, payload in REQUESTS.items():
            t = measure(path, payload, args.n, args.warmup)
            print("%-8s %8.1f %8.1f %8.1f %8.1f" % (
                name, percentile(t, 0.5), percentile(t, 0.9), percentile(t, 0.99), t[-1]))


if __name__ == "__main__":
    main()
