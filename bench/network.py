#!/usr/bin/env python3
"""askWord over the network beside the terminal: rfc2217:// and socket://
through ser2net in its default TCP configuration, under CPython and PyPy, in
one run.

    .venv/bin/python bench/network.py [--quick] [--rounds N] [--calls N] [--extra LABEL=PYTHON]

(`bash bench/run.sh` installs pyserial, the baseline's one dependency, first.)

Every client has a device of its own, bench/device.c's exchange device on a
pseudo-terminal, and talks to it on one of three lines:

  terminal   the pseudo-terminal itself (the 10 ms window)
  socket://  ser2net in front of it, raw TCP (the network's 100 ms window)
  rfc2217:// ser2net in front of it, Telnet with the COM-PORT-OPTION

ser2net runs with the README's options (kickolduser, chardelay off) and its
default TCP options: Nagle's algorithm on, as most servers are run.  The
clients, each in its own process: the C floor (bench/floor.c: the bare system
calls of an exchange, on the terminal and on raw TCP; there is none for
Telnet), pytavik and the pyserial baseline (bench/baseline.py, over pyserial's
own ports) under each interpreter.  Each warms up, then the clients take turns
in blocks of calls; each row reports the medians of its blocks: wall time per
call, and the client's CPU per call (user and system, from getrusage; ser2net
and the device are other processes).  All processes run on one CPU, as in
bench/exchange.py.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.append(os.path.join(ROOT, "tests", "python"))   # ser2net.py, after bench's own modules

import frames  # noqa: E402
import processes  # noqa: E402

ADDRESS, ASK_WORD = 1, 0x10
EXPECTED = 0x2120            # what bench/device.c answers to askWord(1, 0x10)
LINES = ("terminal", "socket", "rfc2217")


# -- the worker: one client in its own process ---------------------------------

def worker(kind, where):
    """Opens where (a path or URL) with pytavik or the baseline, checks the
    answer, then runs blocks of askWord on request: "N" on stdin, one JSON
    line with its figures on stdout."""
    if kind == "pytavik":
        import pytavik
        link, failure = pytavik.RS485(where, 115), pytavik.ErrSignal
    else:
        import baseline
        import serial
        timeout = baseline.NETWORK_SILENCE if "://" in where else baseline.SILENCE
        try:
            link, failure = baseline.Link(where, timeout=timeout), baseline.SignalError
        except serial.SerialException as e:
            # pyserial's RFC 2217 port sets DTR when it opens, which a server in
            # front of a pseudo-terminal (no modem lines) never acknowledges.
            print(json.dumps({"unavailable": str(e)}), flush=True)
            return
    import platform
    for _ in range(5):
        try:
            if link.askWord(ADDRESS, ASK_WORD) == EXPECTED:
                break
        except failure:
            pass
    else:
        raise SystemExit("bench worker: %s on %s gives no right answer" % (kind, where))
    print(json.dumps({"interpreter": "%s %s" % (platform.python_implementation(),
                                                ".".join(platform.python_version_tuple()[:2]))}),
          flush=True)
    for line in sys.stdin:
        calls = int(line)
        before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        failed = 0
        for _ in range(calls):
            try:
                link.askWord(ADDRESS, ASK_WORD)
            except failure:
                failed += 1
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_SELF)
        print(json.dumps({"calls": calls, "wall": wall, "failed": failed,
                          "user": after.ru_utime - before.ru_utime,
                          "sys": after.ru_stime - before.ru_stime}), flush=True)


# -- the run -----------------------------------------------------------------

class Unavailable(Exception):
    """A client that cannot open its line."""


class Client:
    """A client process on its own device, through the line asked for."""

    def __init__(self, kind, python, line, tools):
        from ser2net import Ser2net
        self.kind, self.line = kind, line
        self.devices, self.server, self.process = [], None, None
        try:
            self.devices.append(processes.Device(tools["device"], "exchange"))
            path = self.devices[0].path
            where = path
            if line != "terminal":
                self.server = Ser2net(path, line)
                where = self.server.url
            if kind == "floor":
                # The floor takes a terminal and a stream path whatever it
                # measures: an idle device of its own for the TCP row.
                if line != "terminal":
                    self.devices.append(processes.Device(tools["device"], "exchange"))
                terminal = self.devices[-1].path
                command = [tools["floor"], terminal, terminal] + ([where] if line != "terminal" else [])
                self.name = "floor (C)"
            else:
                command = [python, os.path.abspath(__file__), "--worker", kind, where]
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            universal_newlines=True)
            if kind != "floor":
                answer = self._answer()
                if "unavailable" in answer:
                    raise Unavailable("%s on %s: %s" % (kind, line, answer["unavailable"]))
                self.name = "%s %s" % (kind, answer["interpreter"])
            self.frame = frames.encode(bytes((ADDRESS, ASK_WORD))).hex()
        except BaseException:
            self.stop()
            raise

    def _answer(self):
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit("bench: a %s client on the %s line stopped" % (self.kind, self.line))
        return json.loads(line)

    def run(self, calls):
        if self.kind == "floor":
            verb = "exchange" if self.line == "terminal" else "tcp"
            self.process.stdin.write("%s %d %s\n" % (verb, calls, self.frame))
        else:
            self.process.stdin.write("%d\n" % calls)
        self.process.stdin.flush()
        return self._answer()

    def stop(self):
        if self.process:
            processes.end(self.process)
            self.process = None
        if self.server:
            self.server.stop()
            self.server = None
        for d in self.devices:
            d.stop()
        self.devices = []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="a smoke run: 3 rounds of 200 calls")
    ap.add_argument("--rounds", type=int, help="blocks per row (default 20)")
    ap.add_argument("--calls", type=int, help="calls per block (default 1,000)")
    ap.add_argument("--warmup", type=int, help="calls before the measured ones (default 20,000)")
    ap.add_argument("--cpu", default="last", help="the one CPU for every process: a number, 'last' "
                    "(default) or 'all' for no pinning")
    ap.add_argument("--extra", action="append", default=[], metavar="LABEL=PYTHON",
                    help="also measure the pytavik that PYTHON imports, as row 'pytavik LABEL' "
                         "(e.g. an older build, to compare)")
    ap.add_argument("--json", default=os.path.join(ROOT, "build", "bench-network.json"))
    ap.add_argument("--worker", nargs=2, metavar=("KIND", "WHERE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(*args.worker)
    rounds = args.rounds or (3 if args.quick else 20)
    calls = args.calls or (200 if args.quick else 1000)
    warmup = args.warmup if args.warmup is not None else (200 if args.quick else 20000)
    if args.cpu != "all":
        allowed = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {allowed[-1] if args.cpu == "last" else int(args.cpu)})

    tools = processes.build_tools(os.path.join(ROOT, "build", "bench"))
    pythons = [p for p in (os.path.join(ROOT, v, "bin", "python") for v in (".venv", ".venv-pypy"))
               if os.path.exists(p)]
    clients = []
    started = time.strftime("%Y-%m-%d %H:%M")
    load = os.getloadavg()
    try:
        for line in LINES:
            if line != "rfc2217":
                clients.append(Client("floor", None, line, tools))
            for python in pythons:
                clients.append(Client("pytavik", python, line, tools))
                if processes.has_module(python, "serial"):
                    try:
                        clients.append(Client("pyserial", python, line, tools))
                    except Unavailable as e:
                        print("bench: no row for %s" % e, file=sys.stderr)
            for extra in args.extra:
                label, _, python = extra.partition("=")
                c = Client("pytavik", python, line, tools)
                c.name = "pytavik %s %s" % (label, c.name.split(" ", 1)[1])
                clients.append(c)
        for c in clients:
            if warmup:
                c.run(warmup)
        blocks = {id(c): [] for c in clients}
        for _ in range(rounds):
            for c in clients:
                blocks[id(c)].append(c.run(calls))
    finally:
        for c in clients:
            c.stop()

    rows = []
    for c in clients:
        b = blocks[id(c)]
        rows.append({"line": c.line, "client": c.name,
                     "wall_us": statistics.median(x["wall"] / x["calls"] * 1e6 for x in b),
                     "cpu_us": statistics.median((x["user"] + x["sys"]) / x["calls"] * 1e6 for x in b),
                     "failed": sum(x["failed"] for x in b), "calls": sum(x["calls"] for x in b)})
    print("%s  nproc %d  load %.2f %.2f %.2f (after: %.2f)" % (started, os.cpu_count(), *load,
                                                              os.getloadavg()[0]))
    print("askWord, %d blocks of %s calls per row in turns, after %s warm-up calls; medians of the "
          "blocks" % (rounds, "{:,}".format(calls), "{:,}".format(warmup)))
    print("ser2net: default TCP options (Nagle's algorithm on), kickolduser, chardelay off\n")
    print("%-10s %-28s %10s %10s %7s %7s" % ("line", "client", "wall us", "CPU us", "/floor", "failed"))
    for line in LINES:
        floor = next((r["cpu_us"] for r in rows if r["line"] == line and r["client"] == "floor (C)"), None)
        for r in rows:
            if r["line"] != line:
                continue
            ratio = "%.2f" % (r["cpu_us"] / floor) if floor else "-"
            print("%-10s %-28s %10.1f %10.1f %7s %7d" % (line, r["client"], r["wall_us"], r["cpu_us"],
                                                         ratio, r["failed"]))
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"date": started, "load": load, "rounds": rounds, "calls_per_block": calls,
                   "warmup": warmup, "rows": rows}, f, indent=1)
    print("\nFigures written to %s" % os.path.relpath(args.json))


if __name__ == "__main__":
    main()
