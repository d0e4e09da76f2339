#!/usr/bin/env python3
"""What a long-running program's resident size does: loops of calls that
never call gc.collect(), under CPython and PyPy, in one run.

    .venv/bin/python bench/memory.py [--quick] [--calls N] [--frames N] [...]

Every row is a fresh process with devices of its own (bench/device.c), as
in bench/exchange.py: the floor (C), pytavik and the pyserial baseline
(bench/baseline.py) under each interpreter, and under PyPy once more with
a nursery of 240 MiB (PYPY_GC_NURSERY), what PyPy takes on a machine whose
processor reports a cache of 480 MiB (it takes half the cache size that
/proc/cpuinfo reports, 1 MiB when that is 2 MiB or less).  The rows for
the asyncio face (pytavik_tools.aio) await askWord in a loop, and open and
close a link in a loop.  The resident size is read from /proc between
blocks of calls, never after a collection: after the first 10,000 calls
(100 opens), and at the end.

Targets: under PyPy every pytavik row ends within 1.5 times its size
after the first 10,000 calls, and the stream (readData) below 150 MiB.
"""

import argparse
import datetime
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import exchange  # noqa: E402
import processes  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LARGE_NURSERY = "240MB"
FIRST = 10000            # calls before the first reading
FIRST_OPENS = 100        # the same for the open/close loop
GROWTH_TARGET = 1.5
STREAM_TARGET = 150 << 20

# The asyncio face in a loop, in a process of its own: prints the resident
# size in bytes after the first block and at the end, one JSON line.
AIO_LOOP = r"""
import asyncio, json, os, subprocess, sys
from pytavik_tools.aio import AsyncRS485
PAGE = os.sysconf("SC_PAGESIZE")
fd = os.open("/proc/self/statm", os.O_RDONLY)
def rss():
    return int(os.pread(fd, 64, 0).split()[1]) * PAGE
kind, first, total, device = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
dev = subprocess.Popen([device, "exchange"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
path = dev.stdout.readline().decode().strip()
async def calls():
    link = await AsyncRS485.open(path, 115, timeout=0.5)
    sizes = []
    done = 0
    for block in (first, total - first):
        for _ in range(block):
            await link.askWord(1, 0x10)
        sizes.append(rss())
    await link.close()
    return sizes
async def opens():
    sizes = []
    for block in (first, total - first):
        for _ in range(block):
            link = await AsyncRS485.open(path, 115, timeout=0.5)
            await link.askWord(1, 0x10)
            await link.close()
        sizes.append(rss())
    return sizes
try:
    print(json.dumps(asyncio.run(calls() if kind == "calls" else opens())))
finally:
    dev.terminate()
    dev.wait()
"""


def python_rows(args):
    """(label, python, env) for each interpreter, PyPy twice."""
    rows = []
    for python in args.python:
        version = processes.python_version(python)
        name = "%s %s" % (version.split()[0], ".".join(version.split()[1].split(".")[:2]))
        rows.append((name, python, None))
        if version.startswith("PyPy"):
            rows.append((name + ", nursery " + LARGE_NURSERY, python, {"PYPY_GC_NURSERY": LARGE_NURSERY}))
    return rows


def measure_client(client, op, total):
    frame_hex = exchange.FRAMES[op].hex()
    client.run(op, FIRST, frame_hex)
    first = client.rss(collect=False)
    done = FIRST
    block = max(FIRST, (total - FIRST) // 10)
    while done < total:
        n = min(block, total - done)
        client.run(op, n, frame_hex)
        done += n
    return first, client.rss(collect=False)


def measure_aio(python, env, kind, total, device):
    first = FIRST if kind == "calls" else FIRST_OPENS
    out = subprocess.run([python, "-c", AIO_LOOP, kind, str(first), str(total), device],
                         stdout=subprocess.PIPE, universal_newlines=True,
                         env=dict(os.environ, **env) if env else None)
    if out.returncode != 0:
        raise SystemExit("bench: the asyncio loop failed under %s (status %d)" % (python, out.returncode))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 2)[2])
    ap.add_argument("--quick", action="store_true", help="a smoke run: 20,000 calls a row")
    ap.add_argument("--calls", type=int, help="calls per exchange row (default 200,000)")
    ap.add_argument("--frames", type=int, help="frames per readData row (default 2,000,000)")
    ap.add_argument("--opens", type=int, help="opens per open/close row (default 2,000)")
    ap.add_argument("--ops", default="askWord,askData,sendData,readData,aio askWord,aio open/close",
                    help="rows, comma-separated")
    ap.add_argument("--python", action="append", help="interpreters (default .venv and .venv-pypy)")
    ap.add_argument("--cpu", default="last", help="as bench/exchange.py's --cpu")
    ap.add_argument("--json", default=os.path.join(ROOT, "build", "bench-memory.json"))
    args = ap.parse_args()
    calls = args.calls or (20000 if args.quick else 200000)
    frames = args.frames or (20000 if args.quick else 2000000)
    opens = args.opens or (200 if args.quick else 2000)
    args.python = args.python or exchange.default_interpreters()
    tools = processes.build_tools(os.path.join(ROOT, "build", "bench"))
    pinned = exchange.pin(args.cpu, ap)
    started = datetime.datetime.now().astimezone()
    rows = []
    for op in [o for o in args.ops.split(",") if o]:
        total = frames if op == "readData" else opens if op == "aio open/close" else calls
        if op.startswith("aio"):
            for name, python, env in python_rows(args):
                sizes = measure_aio(python, env, "calls" if op == "aio askWord" else "opens", total,
                                    tools["device"])
                rows.append({"op": op, "client": "pytavik " + name, "calls": total,
                             "first": sizes[0], "end": sizes[1]})
            continue
        clients = [("floor (C)", lambda: processes.Client.floor(tools))]
        for name, python, env in python_rows(args):
            for kind in ("pytavik", "pyserial"):
                if processes.has_module(python, "serial" if kind == "pyserial" else "pytavik"):
                    clients.append(("%s %s" % (kind, name), lambda k=kind, p=python, e=env:
                                    processes.Client.python_worker(k, p, tools, label="x", env=e)))
        for label, start in clients:
            client = start()
            try:
                first, end = measure_client(client, op, total)
            finally:
                client.stop()
            rows.append({"op": op, "client": label, "calls": total, "first": first, "end": end})
    print("%s  nproc %d  %s  load %.2f %.2f %.2f" % (
        started.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), exchange.machine()["cpu"], *os.getloadavg()))
    print("resident size without gc.collect(), MiB: after the first %s calls (%d opens), at the end\n"
          % ("{:,}".format(FIRST), FIRST_OPENS))
    print(table(rows))
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"date": started.isoformat(timespec="seconds"), "cpu": pinned, "rows": rows}, f, indent=1)


def table(rows):
    lines = []
    checks = []
    op = None
    for r in rows:
        if r["op"] != op:
            op = r["op"]
            unit = "opens" if op == "aio open/close" else "frames" if op == "readData" else "calls"
            lines.append("%s (%s %s)" % (op, "{:,}".format(r["calls"]), unit))
            lines.append("  %-40s %8s %8s %8s" % ("", "first", "end", "end/first"))
        ratio = r["end"] / r["first"]
        lines.append("  %-40s %8.0f %8.0f %8.2f" % (r["client"], r["first"] / 2**20, r["end"] / 2**20, ratio))
        if r["client"].startswith("pytavik PyPy"):
            checks.append(("%s, %s: end within %.1f times the size after the first calls" % (
                op, r["client"], GROWTH_TARGET), ratio <= GROWTH_TARGET, "%.2f" % ratio))
            if op == "readData":
                checks.append(("readData, %s: below %d MiB" % (r["client"], STREAM_TARGET >> 20),
                               r["end"] < STREAM_TARGET, "%.0f MiB" % (r["end"] / 2**20)))
    lines.append("\nTargets")
    for text, met, value in checks:
        lines.append("  %-4s %s: %s" % ("met" if met else "NOT", text, value))
    return "\n".join(lines)


if __name__ == "__main__":
    main()
