#!/usr/bin/env python3
"""Why the resident size of a PyPy process grows in loops of calls into C.

    .venv/bin/python bench/pypy_memory.py [--pypy PYTHON] [--calls N] [--nursery SIZE]
    .venv/bin/python bench/pypy_memory.py --read-row     (the row that bench/run.sh adds)

Runs loops of N calls (default 1,000,000), each in a fresh PyPy process, and
prints the resident size as it goes, per 100,000 calls:

  pure Python      a plain Python function: nothing crosses into C
  pure Python array  the same, returning what readData returns: a tuple
                   with an array('H') of 62 samples (PyPy keeps an array's
                   items in malloc'd memory too)
  C: nothing       the smallest C extension (bench/cpyext_probe.c, built
                   here against PyPy's headers), a function that makes no object
  C: 3 arguments   the same function handed an object and two ints, as a
                   method call hands it self and its arguments
  C: new int       the same, returning an int made in C (a new one each call)
  C: kept int      the same, returning one int made once
  C: tuple         the same, returning a tuple of three new ints
  pytavik askWord  against the benchmark's device
  pytavik readData the same, on its stream

once with PyPy's own nursery size and once with PYPY_GC_NURSERY=SIZE
(default 4MB).  What it shows: under PyPy every call into C allocates in the
collector's nursery, and every object made in C (or handed to C for the first
time) is a proxy in malloc'd memory that is freed only when the collector
next runs.  PyPy sizes its nursery from the last-level cache that
/proc/cpuinfo reports, half of it; a virtual machine that reports a cache of
480 MiB gets a nursery of 240 MiB and a first minor collection only after
millions of calls, so the size grows by megabytes per 100,000 calls until
then, pytavik or not.  With a nursery of a few MiB the size holds from the
start.

--read-row runs the one row that bench/run.sh adds to its table: readData
under PyPy with its own nursery for 5,000,000 frames, and checks that the
resident size grows by less than 1 MiB per 100,000 frames after a warm-up of
1,000,000 (the JIT and the collector's first heap growth).
"""

import argparse
import os
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

LOOP = r"""
import gc, os, sys
sys.path[:0] = [%(probe_dir)r, %(bench)r]
PAGE = os.sysconf("SC_PAGESIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2.0**20
kind, calls = %(kind)r, %(calls)d
device = None
if kind == "pure Python":
    def f():
        return None
elif kind == "pure Python array":
    import array
    data = bytes(124)
    def f():
        samples = array.array("H")
        samples.frombytes(data)
        return 5, 1, samples
elif kind.startswith("C: "):
    import cpyext_probe
    target = object()
    f = {"nothing": cpyext_probe.nothing, "new int": cpyext_probe.new_int,
         "kept int": cpyext_probe.kept_int, "tuple": cpyext_probe.triple,
         "3 arguments": lambda: cpyext_probe.nothing(target, 1, 16)}[kind[3:]]
else:
    import subprocess, pytavik
    op = kind.split()[1]
    device = subprocess.Popen([%(device)r, "stream" if op == "readData" else "exchange"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    link = pytavik.RS485(device.stdout.readline().decode().strip(), 115, timeout=0.5)
    if op == "askWord":
        f = lambda: link.askWord(1, 0x10)
    else:
        f = lambda: link.readData(1.0)
sizes = [rss()]
for _ in range(calls // 100000):
    for _ in range(100000):
        f()
    sizes.append(rss())
gc.collect()
sizes.append(rss())
print(" ".join("%%.1f" %% s for s in sizes))
if device:
    device.terminate()
    device.wait()
"""

KINDS = ("pure Python", "pure Python array", "C: nothing", "C: 3 arguments", "C: new int", "C: kept int", "C: tuple",
         "pytavik askWord", "pytavik readData")


def build_probe(pypy, out_dir):
    include = subprocess.check_output(
        [pypy, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"], text=True).strip()
    suffix = subprocess.check_output(
        [pypy, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"], text=True).strip()
    cc = os.environ.get("CC", "cc")
    target = os.path.join(out_dir, "cpyext_probe" + suffix)
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-I" + include, "-o", target,
                    os.path.join(HERE, "cpyext_probe.c")], check=True)
    return out_dir


def nursery_of(pypy):
    """The nursery as PyPy's own statistics print it, e.g. '240.0MB'."""
    out = subprocess.run([pypy, "-c", "import gc; print(gc.get_stats())"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in out.stdout.splitlines():
        if line.strip().startswith("nursery:"):
            return line.split(":", 1)[1].strip()
    return "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 2)[2])
    ap.add_argument("--pypy", default=os.path.join(ROOT, ".venv-pypy", "bin", "python"))
    ap.add_argument("--calls", type=int, default=1000000)
    ap.add_argument("--nursery", default="4MB", help="the second run's PYPY_GC_NURSERY")
    ap.add_argument("--kinds", default=",".join(KINDS), help="which loops, comma-separated")
    ap.add_argument("--warmup", type=int, default=0,
                    help="growth counted from the size after this many calls (a multiple of 100,000)")
    ap.add_argument("--read-row", action="store_true",
                    help="only readData, 5,000,000 frames, own nursery, growth after 1,000,000, checked")
    args = ap.parse_args()
    if args.read_row:
        args.kinds, args.calls, args.warmup = "pytavik readData", 5000000, 1000000
    sys.path.insert(0, HERE)
    import processes
    tools = processes.build_tools(os.path.join(ROOT, "build", "bench"))
    with tempfile.TemporaryDirectory() as tmp:
        probe_dir = build_probe(args.pypy, tmp)
        nursery = nursery_of(args.pypy)
        print("PyPy: %s; its nursery here: %s (half the cache size in /proc/cpuinfo)" % (args.pypy, nursery))
        print("Resident size in MiB: at the start, after each 100,000 calls, after gc.collect()\n")
        runs = (("own nursery", {}), ("PYPY_GC_NURSERY=" + args.nursery, {"PYPY_GC_NURSERY": args.nursery}))
        failed = False
        for label, env in runs[:1] if args.read_row else runs:
            print("== %s" % label)
            for kind in args.kinds.split(","):
                code = LOOP % {"probe_dir": probe_dir, "bench": HERE, "kind": kind, "calls": args.calls,
                               "device": tools["device"]}
                out = subprocess.run([args.pypy, "-c", code], stdout=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **env))
                sizes = [float(s) for s in out.stdout.split()] if out.returncode == 0 else []
                if len(sizes) < 3:
                    print("  %-17s failed (status %d)" % (kind, out.returncode))
                    continue
                first = min(args.warmup // 100000, len(sizes) - 3)
                steps = len(sizes) - 2 - first
                growth = (sizes[-2] - sizes[first]) / steps if steps else 0.0
                print("  %-17s %s   %+.2f MiB per 100,000 calls%s" % (
                    kind, " ".join("%.0f" % s for s in sizes), growth,
                    " after %s" % "{:,}".format(first * 100000) if first else ""))
                if args.read_row:
                    met = growth < 1.0
                    failed = failed or not met
                    print("  %s  readData PyPy: growth after warm-up < 1 MiB per 100,000 frames" % (
                        "met" if met else "NOT"))
            print()
        if failed:
            sys.exit(1)


if __name__ == "__main__":
    main()
