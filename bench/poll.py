#!/usr/bin/env python3
"""What ``pytavik poll`` costs and how well it keeps time: 10 devices x 5
points at 10 Hz a point on one bus at 921 kbit/s (500 reads a second),
under CPython and PyPy, in one run.

    .venv/bin/python bench/poll.py [--seconds S] [--rounds N] [--json PATH] [--python PATH ...]

The bus is the pytavik emulator (10 devices, 5 word queries each) in a
process of its own, started once for the whole run.  Rows, per interpreter,
each a client process of its own, taking turns round after round:

  poll -> SQLite    pytavik_tools.poll.Poller with its SQLite output (the
                    command's default) into a temporary file.
  poll, no output   the same poller, its readings dropped: the cost of the
                    schedule and the reads alone, replies matched to their
                    requests (match_reply = "auto", the default).
  ... unmatched     the same with match_reply = false: what matching costs.
  sleep loop        the loop users write by hand: read the 50 points, then
                    sleep 0.1 s.  Its lateness is measured against the same
                    10 Hz grid; it drifts by the time its reads take, so it
                    falls further behind round after round.

and once, as the system-call floor: bench/floor.c making the same number of
exchanges back to back (tcflush, write, tcdrain, poll, read) against
bench/device.c, its CPU share at 500 exchanges a second.

Each client warms up for 2 s (PyPy's JIT) before the measured run.
Lateness is how long after its due time each read started (p50, p99, max;
the poller's own histogram); CPU share is the client process's user +
system time (all its threads) over the run's wall time.  The emulator's CPU
is not counted.  Targets (the issue's): p99 lateness under 10 ms and CPU
under 25 % of a core under CPython.
"""

import argparse
import datetime
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

DEVICES, POINTS, EVERY, RATE = 10, 5, 0.1, 921
TARGET_P99_MS, TARGET_CPU = 10.0, 0.25
WARMUP = 2.0


def bus_config():
    return {"devices": [{"address": a, "name": "d%d" % a, "commands": {
        "p%d" % k: {"id": 0x10 + k, "kind": "ask_word", "value": 100 * a + k} for k in range(POINTS)}}
        for a in range(1, DEVICES + 1)]}


def points_text(port, match=None):
    lines = ['[[bus]]', 'port = "%s"' % port, "rate = %d" % RATE] + (
        ["match_reply = %s" % match] if match else []) + [""]
    for a in range(1, DEVICES + 1):
        lines += ["[[device]]", 'name = "d%d"' % a, "address = %d" % a, "point = [%s]" % ", ".join(
            '{ name = "p%d", command = %d, kind = "word", every = %g }' % (k, 0x10 + k, EVERY) for k in range(POINTS)),
            ""]
    return "\n".join(lines)


# ------------------------------------------------------------ the client process

def _cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def client_poll(port, seconds, output):
    from pytavik_tools.poll import Poller, SQLiteOutput, loads

    points = loads(points_text(port, "false" if output == "unmatched" else None))
    with tempfile.TemporaryDirectory(prefix="pytavik-bench-poll-") as tmp:
        def outputs():
            return [SQLiteOutput(os.path.join(tmp, "r.sqlite"))] if output == "sqlite" else []
        Poller(points, outputs=outputs()).run(WARMUP)
        poller = Poller(points, outputs=outputs())
        cpu, wall = _cpu(), time.monotonic()
        summary = poller.run(seconds)
        cpu, wall = _cpu() - cpu, time.monotonic() - wall
    lateness = summary.lateness
    return {"reads": summary.reads, "failed": summary.failed, "skipped": summary.skipped, "wall": wall, "cpu": cpu,
            "p50": lateness.quantile(0.5), "p99": lateness.quantile(0.99), "max": lateness.maximum}


def client_loop(port, seconds):
    """The hand-written loop: read everything, sleep a period, again."""
    import pytavik
    from pytavik_tools.poll.schedule import Lateness

    def rounds(link, until, lateness):
        reads = failed = 0
        start = time.monotonic()
        n = 0
        while time.monotonic() < until:
            due = start + n * EVERY                       # the grid it ought to keep
            for a in range(1, DEVICES + 1):
                for k in range(POINTS):
                    if lateness is not None:
                        lateness.add(time.monotonic() - due)
                    try:
                        link.askWord(a, 0x10 + k)
                    except pytavik.ErrSignal:
                        failed += 1
                    reads += 1
            time.sleep(EVERY)
            n += 1
        return reads, failed

    with pytavik.RS485(port, RATE, exclusive=True) as link:
        rounds(link, time.monotonic() + WARMUP, None)
        lateness = Lateness()
        cpu, wall = _cpu(), time.monotonic()
        reads, failed = rounds(link, wall + seconds, lateness)
        cpu, wall = _cpu() - cpu, time.monotonic() - wall
    return {"reads": reads, "failed": failed, "skipped": 0, "wall": wall, "cpu": cpu,
            "p50": lateness.quantile(0.5), "p99": lateness.quantile(0.99), "max": lateness.maximum}


def client(args):
    impl = platform.python_implementation()
    if args.client == "loop":
        result = client_loop(args.port, args.seconds)
    else:
        result = client_poll(args.port, args.seconds, args.client)
    result["interpreter"] = "%s %d.%d" % (impl, sys.version_info[0], sys.version_info[1])
    print(json.dumps(result), flush=True)


# ------------------------------------------------------------ the run

ROWS = (("sqlite", "poll -> SQLite"), ("none", "poll, no output"), ("unmatched", "... unmatched"),
        ("loop", "sleep loop"))


def run_client(python, kind, port, seconds):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([python, os.path.abspath(__file__), "--client", kind, "--port", port,
                           "--seconds", str(seconds)], capture_output=True, text=True, env=env,
                          timeout=seconds + 120)
    if proc.returncode != 0:
        raise SystemExit("bench: %s %s failed:\n%s" % (python, kind, proc.stderr))
    return json.loads(proc.stdout.splitlines()[-1])


def floor_share(calls):
    """CPU share of the bare system calls of 500 exchanges a second (bench/floor.c)."""
    sys.path.insert(0, HERE)
    import processes

    from pytavik_tools import wire

    tools = processes.build_tools(os.path.join(ROOT, "build", "bench"))
    client = processes.Client.floor(tools)
    try:
        frame = wire.encode(b"\x01\x10").hex()
        block = client.run("askWord", calls, frame)
    finally:
        client.stop()
    per_call = (block["user"] + block["sys"]) / block["calls"]
    return {"reads": block["calls"], "failed": block["failed"], "cpu_per_read": per_call,
            "cpu_share": per_call * DEVICES * POINTS / EVERY}


def _ms(seconds):
    return None if seconds is None else seconds * 1000


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=10.0, help="measured seconds of each client run (10)")
    p.add_argument("--rounds", type=int, default=2, help="rounds of every row, taking turns (2)")
    p.add_argument("--python", action="append", help="interpreters (default: .venv and .venv-pypy)")
    p.add_argument("--json", help="also write the figures to this file")
    p.add_argument("--quick", action="store_true", help="a smoke run: 3 s, one round")
    p.add_argument("--client", help=argparse.SUPPRESS)
    p.add_argument("--port", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.client:
        return client(args)
    if args.quick:
        args.seconds, args.rounds = 3.0, 1
    pythons = args.python or [os.path.join(ROOT, v, "bin", "python") for v in (".venv", ".venv-pypy")
                              if os.path.exists(os.path.join(ROOT, v, "bin", "python"))]
    sys.path.insert(0, os.path.join(ROOT, "python"))
    from pytavik_tools import running

    results = {}
    with running(bus_config(), startup_timeout=30) as port:
        for _ in range(args.rounds):
            for python in pythons:
                for kind, label in ROWS:
                    r = run_client(python, kind, port, args.seconds)
                    results.setdefault((r["interpreter"], label), []).append(r)
    floor = floor_share(int(args.seconds * DEVICES * POINTS / EVERY))

    rows = []
    for (interpreter, label), runs in results.items():
        rows.append({
            "interpreter": interpreter, "row": label, "runs": len(runs),
            "reads_per_s": statistics.median(r["reads"] / r["wall"] for r in runs),
            "failed": sum(r["failed"] for r in runs), "skipped": sum(r["skipped"] for r in runs),
            "p50_ms": statistics.median(_ms(r["p50"]) for r in runs),
            "p99_ms": statistics.median(_ms(r["p99"]) for r in runs),
            "max_ms": max(_ms(r["max"]) for r in runs),
            "cpu_share": statistics.median(r["cpu"] / r["wall"] for r in runs),
        })
    print("pytavik poll: %d devices x %d points at %g Hz on one bus at %d kbit/s (%d reads/s), emulator; "
          "%g s x %d rounds a row" % (DEVICES, POINTS, 1 / EVERY, RATE, DEVICES * POINTS / EVERY, args.seconds,
                                     args.rounds))
    print("%-12s %-16s %9s %7s %8s %8s %9s %8s" % ("interpreter", "row", "reads/s", "failed", "p50 ms", "p99 ms",
                                                  "max ms", "CPU"))
    for r in rows:
        print("%-12s %-16s %9.1f %7d %8.2f %8.2f %9.1f %7.1f%%" % (
            r["interpreter"], r["row"], r["reads_per_s"], r["failed"], r["p50_ms"], r["p99_ms"], r["max_ms"],
            100 * r["cpu_share"]))
    print("%-12s %-16s %9s %7d %8s %8s %9s %7.1f%%   (%.1f us a read)" % (
        "C", "floor", "", floor["failed"], "", "", "", 100 * floor["cpu_share"], floor["cpu_per_read"] * 1e6))
    for r in rows:
        if r["row"] == "poll -> SQLite" and r["interpreter"].startswith("CPython"):
            ok = r["p99_ms"] < TARGET_P99_MS and r["cpu_share"] < TARGET_CPU
            print("target (CPython, poll -> SQLite): p99 < %g ms and CPU < %d %%: %s" % (
                TARGET_P99_MS, 100 * TARGET_CPU, "met" if ok else "NOT met"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"date": datetime.datetime.now().isoformat(timespec="seconds"), "seconds": args.seconds,
                       "rounds": args.rounds, "rows": rows, "floor": floor}, f, indent=2)


if __name__ == "__main__":
    main()
