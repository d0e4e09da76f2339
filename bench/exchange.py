#!/usr/bin/env python3
"""What an exchange costs: pytavik beside the system-call floor and a pyserial
baseline, under CPython and PyPy, in one run.

    bash bench/run.sh [--quick] [--json PATH] [...]        (installs pyserial first)
    .venv/bin/python bench/exchange.py [--quick] [...]

Every client talks to devices of its own: a small C program on a
pseudo-terminal that answers each request as soon as its END arrives, and one
that writes full stream frames (62 samples) as fast as they are taken.  The
clients, each in its own process:

  floor (C)      the bare system calls of the same exchange: tcflush, write,
                 the output queue's size (TIOCOUTQ, as the module bounds its
                 drain), tcdrain, poll, read until END, no decoding; for the stream,
                 read until END per frame
  pytavik ...    the module, under each interpreter
  pyserial ...   the protocol in plain Python over pyserial (bench/baseline.py)

Operations: askWord, askData of 31 bytes, sendData of 64 bytes, readData
on the stream, and askWord over socket:// to the same device on TCP (the
floor there: stale input dropped, write, TCP_QUICKACK, poll and read until
END; pyserial's socket:// port for the baseline).  Per operation every client first warms up (PyPy's JIT
included, and the resident size that PyPy grows in steps for its first
100,000 to 400,000 calls as its collector lets the heap grow between major
collections: the warm-up goes on until the size holds), then the clients
take turns in short blocks (floor, pytavik, pyserial, pytavik, pyserial,
floor, ...) so that a noisy machine disturbs all rows alike.  All processes
run on one CPU (--cpu): a device then wakes its client on the same CPU, as
an interrupt would, and no row pays for cross-CPU wake-ups, which in a
virtual machine cost ten times the exchange itself and come and go with the
load.  Each row reports the median of its blocks: client CPU per call (user + system of the
client process, from getrusage; the devices are other processes) with its
interquartile range, calls per second, the ratio to the floor and pyserial's
ratio to pytavik (medians of the ratios within each turn), the resident size
and its growth over all the row's measured calls (after a garbage collection
at both ends).  The full run makes 100,000 measured calls per row in 100
turns; --quick makes a smoke run of seconds.
"""

import argparse
import datetime
import json
import os
import platform
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import frames  # noqa: E402
import processes  # noqa: E402
import report  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPS = ("askWord", "askData", "sendData", "readData", processes.NETWORK_OP)

# The request frames, as the floor writes them.
FRAMES = {
    "askWord": frames.encode(bytes((1, 0x10))),
    "askData": frames.encode(bytes((1, 0x16))),
    "sendData": frames.encode(bytes((1, 64)) + bytes(0x20 + i for i in range(64))),
    "readData": b"",
    processes.NETWORK_OP: frames.encode(bytes((1, 0x10))),
}


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "load": list(os.getloadavg())}


def default_interpreters():
    found = []
    for venv in (".venv", ".venv-pypy"):
        python = os.path.join(ROOT, venv, "bin", "python")
        if os.path.exists(python):
            found.append(python)
    return found


def start_clients(args, tools, clients, network):
    """The floor, then per interpreter pytavik and pyserial, then the extra
    pytavik builds, into clients: the order of the turns within a round."""
    clients.append(processes.Client.floor(tools, network))
    for python in args.python:
        if processes.has_module(python, "pytavik"):
            clients.append(processes.Client.python_worker("pytavik", python, tools, network=network))
        else:
            print("bench: %s has no pytavik; skipped (bash dev.sh setup)" % python, file=sys.stderr)
        if processes.has_module(python, "serial"):
            clients.append(processes.Client.python_worker("pyserial", python, tools, network=network))
        else:
            print("bench: %s has no pyserial; its baseline is skipped (bash bench/run.sh installs it)"
                  % python, file=sys.stderr)
    for extra in args.extra:
        label, _, python = extra.partition("=")
        client = processes.Client.python_worker("pytavik", python, tools, label="pytavik " + label,
                                                network=network)
        clients.append(client)


def pin(choice, ap):
    """Puts this process, and so every process it starts, on one CPU; returns
    its number, or None for 'all'."""
    if choice == "all":
        return None
    allowed = sorted(os.sched_getaffinity(0))
    cpu = allowed[-1] if choice == "last" else int(choice) if choice.isdigit() else -1
    if cpu not in allowed:
        ap.error("--cpu: %s is not one of the allowed CPUs %s" % (choice, allowed))
    os.sched_setaffinity(0, {cpu})
    return cpu


def warm_up(client, op, frame_hex, chunk, cap, window):
    """Runs chunks of calls until the resident size holds: until the last
    `window` calls grew it by less than 1 MiB per 100,000 calls, or cap calls;
    then collects garbage.  PyPy needs this: its JIT, and a resident size that
    grows in steps for its first 100,000 to 400,000 calls, as its collector
    lets the heap grow between major collections.  The size is read without
    forcing a collection, which would hide that growth until the measured
    calls.  Returns the calls made, whether the size held before the cap,
    the size at the start and the size after the collection."""
    sizes = [client.rss(collect=False)]
    span = max(1, window // chunk)
    quiet = (1 << 20) * span * chunk // 100000
    made = 0
    while made < cap:
        client.run(op, chunk, frame_hex)
        made += chunk
        sizes.append(client.rss(collect=False))
        if len(sizes) > span and sizes[-1] - sizes[-1 - span] < quiet:
            return made, True, sizes[0], client.rss()
    return made, False, sizes[0], client.rss()


def measure(op, clients, rounds, calls, warm, progress):
    """warm: (chunk, cap, window) of the warm-up; then rounds of one block of calls per
    client, the clients in turn."""
    rows = {}
    frame_hex = FRAMES[op].hex()
    chunk, cap, window = warm
    for c in clients:
        progress("%s: warming up %s" % (op, c.name))
        made, held, start, size = warm_up(c, op, frame_hex, chunk, cap, window)
        rows[c.name] = {"kind": c.kind, "interpreter": c.info.get("interpreter"),
                        "warmup": made, "warmup_held": held, "rss_start": start,
                        "blocks": [], "rss_before": size}
    for r in range(rounds):
        for c in clients:
            rows[c.name]["blocks"].append(c.run(op, calls, frame_hex))
        progress("%s: round %d of %d" % (op, r + 1, rounds))
    for c in clients:
        rows[c.name]["rss_after"] = c.rss()
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 2)[2])
    ap.add_argument("--quick", action="store_true",
                    help="a smoke run: 3 rounds of 1,000 calls after 1,000 warm-up calls")
    ap.add_argument("--rounds", type=int, help="blocks per row (default 100)")
    ap.add_argument("--calls", type=int, help="calls per block (default 1,000)")
    ap.add_argument("--warmup-chunk", type=int,
                    help="the warm-up runs chunks of this many calls (default 20,000) until the "
                         "resident size holds over a window of calls (default 100,000)")
    ap.add_argument("--warmup-window", type=int, help="see --warmup-chunk")
    ap.add_argument("--warmup-cap", type=int, help="at most this many warm-up calls (default 600,000)")
    ap.add_argument("--ops", default=",".join(OPS), help="operations, comma-separated (default all)")
    ap.add_argument("--python", action="append",
                    help="interpreter with pytavik (and pyserial) to measure; repeat for more "
                         "(default .venv and .venv-pypy)")
    ap.add_argument("--extra", action="append", default=[], metavar="LABEL=PYTHON",
                    help="also measure the pytavik that PYTHON imports, as row 'pytavik LABEL' "
                         "(e.g. an older build, to compare)")
    ap.add_argument("--cpu", default="last",
                    help="run every process of the benchmark on this one CPU (a number), so that a "
                         "device wakes its client without a cross-CPU wake-up, whose cost in a "
                         "virtual machine swamps the exchange's; 'last' (default) the highest "
                         "allowed, 'all' no pinning")
    ap.add_argument("--json", default=os.path.join(ROOT, "build", "bench.json"),
                    help="where to write the figures (default build/bench.json)")
    args = ap.parse_args()
    rounds = args.rounds or (3 if args.quick else 100)
    calls = args.calls or 1000
    chunk = args.warmup_chunk or (500 if args.quick else 20000)
    cap = args.warmup_cap or (1000 if args.quick else 600000)
    window = args.warmup_window or (500 if args.quick else 100000)
    args.python = args.python or default_interpreters()
    ops = [op for op in args.ops.split(",") if op]
    for op in ops:
        if op not in OPS:
            ap.error("unknown operation %r (choose from %s)" % (op, ", ".join(OPS)))

    def progress(text):
        if sys.stderr.isatty():
            sys.stderr.write("\r%-60s\r" % text)
            sys.stderr.flush()

    tools = processes.build_tools(os.path.join(ROOT, "build", "bench"))
    pinned = pin(args.cpu, ap)
    started = datetime.datetime.now().astimezone()
    host = machine()
    clients = []
    try:
        start_clients(args, tools, clients, processes.NETWORK_OP in ops)
        figures = []
        for op in ops:
            figures += report.summarize(op, measure(op, clients, rounds, calls, (chunk, cap, window), progress))
    finally:
        for c in clients:
            c.stop()
    host["load_after"] = list(os.getloadavg())
    progress("")
    checks = report.targets(figures, 100000)
    document = {
        "date": started.isoformat(timespec="seconds"),
        "machine": host,
        "settings": {"cpu": pinned, "rounds": rounds, "calls_per_block": calls, "warmup_chunk": chunk,
                     "warmup_window": window, "warmup_cap": cap, "quick": args.quick},
        "interpreters": {c.name: c.info.get("version") for c in clients if c.kind != "floor"},
        "figures": figures,
        "targets": checks,
        "spread": report.spread(figures),
    }
    print("%s  nproc %d  %s  load %.2f %.2f %.2f (after: %.2f)" % (
        started.strftime("%Y-%m-%d %H:%M"), host["nproc"], host["cpu"], *host["load"],
        host["load_after"][0]))
    print("all processes on CPU %s" % pinned if pinned is not None else "processes on any CPU")
    print("%d blocks of %s calls per row, in turns, after a warm-up until the resident size "
          "holds;\nmedians of the blocks, /floor and pyserial/pytavik: medians of the ratios "
          "within each turn\n" % (rounds, "{:,}".format(calls)))
    print(report.table(figures, checks))
    s = document["spread"]
    print("\nLargest spread of a row's blocks (interquartile range / median): %.0f%% (%s)" % (
        100 * s["iqr_over_median"], s["row"]))
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(document, f, indent=1)
    print("Figures written to %s" % os.path.relpath(args.json))


if __name__ == "__main__":
    main()
