#!/usr/bin/env python3
"""What the asyncio face costs: an awaited askWord beside the plain call, and
four links polled from one event loop beside four threads, under CPython and
PyPy, in one run.

    .venv/bin/python bench/aio.py [--quick] [--json PATH] [--python PATH ...]

Every link talks to a device of its own: the exchange benchmark's C device
(bench/device.c) on its own pseudo-terminal, which answers each request as
soon as its END arrives (--emulator: the pytavik emulator instead, one
process per link).  Per interpreter, one client process:

  awaited / plain   one link opened with pytavik_tools.aio.AsyncRS485 and one
                    plain RS485 in the same process, on the same event loop's
                    thread; blocks of awaited askWord and blocks of plain
                    askWord take turns.  CPU per call is user + system of the
                    whole process (the link's worker thread included), from
                    getrusage; the ratio is the median of the ratios within
                    each turn.  All processes run on one CPU (--cpu, as in
                    bench/exchange.py) so that no row pays for cross-CPU
                    wake-ups.
  4 links           four links, each to its own device: one event loop with
                    a task per link (AsyncRS485), against four threads with
                    a plain RS485 each, in turns.  Calls per second (all
                    links together, by the wall clock) and CPU per call.
                    Not pinned (--cpu4, default all CPUs): the point is
                    calls running at the same time.

Targets (the issue's): awaited CPU per call at most 3x the plain call's under
CPython, 4x under PyPy.
"""

import argparse
import asyncio
import datetime
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from worker import repeated  # noqa: E402 - found through the line above

ADDRESS, ASK_WORD, EXPECTED = 1, 0x10, 0x2120        # what bench/device.c answers
EMULATOR_ASK, EMULATOR_EXPECTED = (1, 0x12), 0x1234   # the emulator's default bus
TARGET = {"CPython": 3.0, "PyPy": 4.0}


def check(results, expected):
    """Every link gives what its device answers, or the figures mean nothing;
    a loaded machine may make a device miss the 10 ms window now and then,
    so each link has a few tries."""
    if expected not in results:
        raise SystemExit("bench: unexpected results %r, not %r" % (results, expected))


def ask_sync(link, ask, tries=5):
    import pytavik

    got = []
    for _ in range(tries):
        try:
            got.append(link.askWord(*ask))
        except pytavik.ErrSignal as e:
            got.append(str(e))
    return got


async def ask_async(link, ask, tries=5):
    import pytavik

    got = []
    for _ in range(tries):
        try:
            got.append(await link.askWord(*ask))
        except pytavik.ErrSignal as e:
            got.append(str(e))
    return got


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


# The timed loops: n calls of askWord as a user would write them, plain (the
# exchange benchmark's loop) and awaited; each returns how many failed.

async def awaited_calls(link, n, address, command, failure):
    call = link.askWord
    failed = 0
    for _ in range(n):
        try:
            await call(address, command)
        except failure:
            failed += 1
    return failed


# ------------------------------------------------------------------ client


async def client_pair(args, paths, ask, expected):
    import pytavik
    from pytavik_tools.aio import AsyncRS485

    plain = pytavik.RS485(paths[0], 115)
    awaited = await AsyncRS485.open(paths[1], 115)
    address, command = ask
    failures = pytavik.ErrSignal

    plain_block = repeated(plain.askWord, address, command, failures)

    def awaited_block(n):
        return awaited_calls(awaited, n, address, command, failures)

    check(ask_sync(plain, ask), expected)
    check(await ask_async(awaited, ask), expected)
    plain_block(args.warmup)
    await awaited_block(args.warmup)
    rows = {"plain": [], "awaited": []}
    for _ in range(args.rounds):
        for name in ("plain", "awaited"):
            c0, w0 = cpu(), time.perf_counter()
            failed = plain_block(args.calls) if name == "plain" else await awaited_block(args.calls)
            w1, c1 = time.perf_counter(), cpu()
            rows[name].append({"cpu": c1 - c0, "wall": w1 - w0, "calls": args.calls, "failed": failed})
    await awaited.close()
    plain.close()
    return rows


def four_threads(links, n, ask):
    import pytavik

    failed = [0] * len(links)
    address, command = ask

    def run(i):
        failed[i] = repeated(links[i].askWord, address, command, pytavik.ErrSignal)(n)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(links))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(failed)


async def four_tasks(links, n, ask):
    import pytavik

    address, command = ask
    return sum(await asyncio.gather(*(awaited_calls(link, n, address, command, pytavik.ErrSignal)
                                      for link in links)))


async def client_four(args, paths, ask, expected):
    import pytavik
    from pytavik_tools.aio import AsyncRS485

    plain = [pytavik.RS485(p, 115) for p in paths[:4]]
    awaited = [await AsyncRS485.open(p, 115) for p in paths[4:]]
    for link in plain:
        check(ask_sync(link, ask), expected)
    for link in awaited:
        check(await ask_async(link, ask), expected)
    four_threads(plain, args.warmup // 4, ask)
    await four_tasks(awaited, args.warmup // 4, ask)
    per_link = max(1, args.calls // 4)
    rows = {"4 threads": [], "4 tasks, one loop": []}
    for _ in range(args.rounds):
        for name in rows:
            c0, w0 = cpu(), time.perf_counter()
            if name == "4 threads":
                failed = four_threads(plain, per_link, ask)
            else:
                failed = await four_tasks(awaited, per_link, ask)
            w1, c1 = time.perf_counter(), cpu()
            rows[name].append({"cpu": c1 - c0, "wall": w1 - w0, "calls": 4 * per_link, "failed": failed})
    for link in awaited:
        await link.close()
    for link in plain:
        link.close()
    return rows


def client_main(args):
    ask, expected = (EMULATOR_ASK, EMULATOR_EXPECTED) if args.emulator else ((ADDRESS, ASK_WORD), EXPECTED)
    run = client_pair if args.client == "pair" else client_four
    rows = asyncio.run(run(args, args.paths, ask, expected))
    json.dump({"interpreter": "%s %s" % (platform.python_implementation(),
                                         ".".join(platform.python_version_tuple()[:2])),
               "version": sys.version.split()[0], "rows": rows}, sys.stdout)


# ------------------------------------------------------------------ driver


class Devices:
    """n devices, each on its own pseudo-terminal: the C device or the emulator."""

    def __init__(self, n, emulator, tools):
        self.items = []
        try:
            for _ in range(n):
                if emulator:
                    from pytavik_tools.emulator import Emulator

                    e = Emulator()
                    e.start()
                    self.items.append(e)
                else:
                    import processes

                    self.items.append(processes.Device(tools["device"], "exchange"))
        except BaseException:
            self.stop()
            raise

    @property
    def paths(self):
        return [d.path for d in self.items]

    def stop(self):
        for d in self.items:
            d.stop()
        self.items = []


def median_ratio(a, b):
    return statistics.median(x["cpu"] / y["cpu"] for x, y in zip(a, b))


def summarize(rows):
    out = {}
    for name, blocks in rows.items():
        cpu_us = [b["cpu"] / b["calls"] * 1e6 for b in blocks]
        rate = [b["calls"] / b["wall"] for b in blocks]
        out[name] = {"cpu_us": statistics.median(cpu_us), "cpu_us_min": min(cpu_us), "cpu_us_max": max(cpu_us),
                     "calls_per_s": statistics.median(rate), "failed": sum(b["failed"] for b in blocks),
                     "calls": sum(b["calls"] for b in blocks)}
    return out


def run_client(python, kind, args, paths, cpus):
    command = [python, os.path.abspath(__file__), "--client", kind, "--rounds", str(args.rounds),
               "--calls", str(args.calls), "--warmup", str(args.warmup)] + (["--emulator"] if args.emulator else [])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(ROOT, "python") + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")

    def pin():
        if cpus is not None:
            os.sched_setaffinity(0, cpus)

    out = subprocess.run(command + paths, stdout=subprocess.PIPE, check=True, env=env, preexec_fn=pin,
                         universal_newlines=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 2)[2])
    ap.add_argument("--quick", action="store_true", help="a smoke run: 3 rounds of 500 calls")
    ap.add_argument("--rounds", type=int, help="blocks per row (default 30)")
    ap.add_argument("--calls", type=int, help="calls per block (default 2,000)")
    ap.add_argument("--warmup", type=int, help="calls before the blocks (default 20,000)")
    ap.add_argument("--python", action="append", help="interpreter to measure; repeat for more "
                    "(default .venv and .venv-pypy)")
    ap.add_argument("--emulator", action="store_true", help="the pytavik emulator as the devices")
    ap.add_argument("--cpu", default="last", help="the one CPU of the awaited/plain runs: a number, "
                    "'last' (default) the highest allowed, 'all' no pinning")
    ap.add_argument("--cpu4", default="all", help="the same for the 4-link runs (default all)")
    ap.add_argument("--json", default=os.path.join(ROOT, "build", "bench_aio.json"))
    ap.add_argument("--client", choices=("pair", "four"), help=argparse.SUPPRESS)
    ap.add_argument("paths", nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.rounds = args.rounds or (3 if args.quick else 30)
    args.calls = args.calls or (500 if args.quick else 2000)
    args.warmup = args.warmup if args.warmup is not None else (500 if args.quick else 20000)
    if args.client:
        return client_main(args)

    def cpus(choice):
        if choice == "all":
            return None
        allowed = sorted(os.sched_getaffinity(0))
        cpu_ = allowed[-1] if choice == "last" else int(choice)
        if cpu_ not in allowed:
            ap.error("CPU %s is not one of the allowed CPUs %s" % (choice, allowed))
        return {cpu_}

    allowed = os.sched_getaffinity(0)
    pythons = args.python or [p for p in (os.path.join(ROOT, v, "bin", "python") for v in (".venv", ".venv-pypy"))
                              if os.path.exists(p)]
    tools = None
    if not args.emulator:
        import processes

        tools = processes.build_tools(os.path.join(ROOT, "build", "bench"))
    started = datetime.datetime.now().astimezone()
    document = {"date": started.isoformat(timespec="seconds"), "load": list(os.getloadavg()),
                "nproc": os.cpu_count(), "devices": "emulator" if args.emulator else "C device",
                "settings": {"rounds": args.rounds, "calls": args.calls, "warmup": args.warmup,
                             "cpu": args.cpu, "cpu4": args.cpu4}, "results": []}
    for python in pythons:
        for kind, n, pinned in (("pair", 2, cpus(args.cpu)), ("four", 8, cpus(args.cpu4))):
            # The devices share the client's CPU when it is pinned.
            if pinned is not None:
                os.sched_setaffinity(0, pinned)
            devices = Devices(n, args.emulator, tools)
            try:
                got = run_client(python, kind, args, devices.paths, pinned)
            finally:
                devices.stop()
                os.sched_setaffinity(0, allowed)
            figures = summarize(got["rows"])
            entry = {"interpreter": got["interpreter"], "version": got["version"], "kind": kind,
                     "figures": figures}
            if kind == "pair":
                entry["awaited_over_plain"] = median_ratio(got["rows"]["awaited"], got["rows"]["plain"])
                limit = TARGET.get(got["interpreter"].split()[0])
                entry["target"] = limit
                entry["met"] = limit is not None and entry["awaited_over_plain"] <= limit
            else:
                entry["tasks_over_threads_rate"] = (figures["4 tasks, one loop"]["calls_per_s"]
                                                    / figures["4 threads"]["calls_per_s"])
            document["results"].append(entry)
    document["load_after"] = list(os.getloadavg())
    print(table(document))
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(document, f, indent=1)
    print("Figures written to %s" % os.path.relpath(args.json))



def table(doc):
    lines = ["%s  nproc %d  load %.2f (after %.2f)  devices: %s  %d blocks of %s calls, medians" % (
        doc["date"][:16].replace("T", " "), doc["nproc"], doc["load"][0], doc["load_after"][0], doc["devices"],
        doc["settings"]["rounds"], "{:,}".format(doc["settings"]["calls"])), ""]
    lines.append("%-36s %9s %13s %9s %7s" % ("askWord", "CPU us", "(min-max)", "calls/s", "failed"))
    for e in doc["results"]:
        for name, f in e["figures"].items():
            lines.append("  %-34s %9.2f %13s %9s %7d" % (
                "%s, %s" % (e["interpreter"], name), f["cpu_us"], "(%.1f-%.1f)" % (f["cpu_us_min"], f["cpu_us_max"]),
                "{:,.0f}".format(f["calls_per_s"]), f["failed"]))
        if "awaited_over_plain" in e:
            lines.append("  %-34s %9.2f   target <= %s: %s" % (
                "%s, awaited / plain CPU" % e["interpreter"], e["awaited_over_plain"], e["target"],
                "met" if e["met"] else "NOT met"))
        else:
            lines.append("  %-34s %9.2f" % ("%s, 4 tasks / 4 threads calls/s" % e["interpreter"],
                                           e["tasks_over_threads_rate"]))
        lines.append("")
    return "\n".join(lines)


if __name__ == "__main__":
    main()
