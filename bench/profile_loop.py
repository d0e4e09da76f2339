"""A loop of one pytavik call against the benchmark's device, for profilers.

    python bench/profile_loop.py DEVICE_PROGRAM OP N

OP is askWord, askData, sendData or readData; DEVICE_PROGRAM is the
benchmark's device (build/bench/device).  The device runs as a child process
(a profiler that does not follow children leaves it out); the loop makes a
few calls first, so that a second run with another N tells the cost per call
apart from the start-up: (cost(N2) - cost(N1)) / (N2 - N1).
"""

import subprocess
import sys

import pytavik

BLOCK = bytes(0x20 + i for i in range(64))


def main():
    program, op, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    mode = "stream" if op == "readData" else "exchange"
    device = subprocess.Popen([program, mode], stdout=subprocess.PIPE)
    try:
        path = device.stdout.readline().decode().strip()
        link = pytavik.RS485(path, 115)
        calls = {
            "askWord": (link.askWord, (1, 0x10)),
            "askData": (link.askData, (1, 0x16)),
            "sendData": (link.sendData, (1, BLOCK)),
            "readData": (link.readData, (1.0,)),
        }
        call, args = calls[op]
        failed = 0
        for _ in range(n):
            try:
                call(*args)
            except pytavik.ErrSignal:
                failed += 1
        if failed:
            print("%d of %d calls failed" % (failed, n), file=sys.stderr)
    finally:
        device.terminate()
        device.wait()


if __name__ == "__main__":
    main()
