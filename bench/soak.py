#!/usr/bin/env python3
"""``pytavik poll`` left running while everything around it fails: 10
devices x 5 points at 10 Hz a point on one bus (500 reads a second, the
pytavik emulator) into SQLite, JSON lines and a real Mosquitto broker, for
10 minutes, while the broker is restarted 5 times, another connection holds
the database's write lock 3 times for 8 s, and the emulator is restarted
twice (its terminal goes away and comes back).

    .venv/bin/python bench/soak.py [--seconds S] [--python PATH ...] [--json PATH]

Per interpreter (default: .venv and .venv-pypy), one run of ``pytavik poll
--seconds S --json`` in a process of its own.  Then every reading is
accounted for in every output: the rows in the database, the lines of the
JSON lines file and the readings a subscriber with a lasting session took
from the broker (each topic and time once: QoS 1 may bring one twice), each
beside the summary's reads and what it says was dropped.  Memory: the
poller's resident set, sampled every 2 s; "start" is the median of the
second tenth of the run (after the start and PyPy's warm-up), "end" the
median of the last tenth.

The events are spread evenly over the run, one after the other; a run of
90 s or so checks the script (``--seconds 90``).  Not a test: it takes its
time, and prints a table (Markdown) for docs/performance.md.
"""

import argparse
import datetime
import json
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, HERE)

from poll import DEVICES, EVERY, POINTS, bus_config, points_text  # noqa: E402

LOCK = 8.0             # seconds the database is locked, each time
AWAY = 3.0             # seconds the broker and the emulator are away, each time
# The events, in the order they come: B the broker restarted, L the database
# locked, E the emulator restarted.
EVENTS = "BLBEBLBELB"
SAMPLE = 2.0           # seconds between two samples of the poller's memory


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Subscriber:
    """Every reading the broker hands out under PREFIX/#, at QoS 1, in a session
    that lasts across its restarts (so nothing published meanwhile is lost)."""

    def __init__(self, port, prefix):
        import paho.mqtt.client as mqtt
        from paho.mqtt.enums import CallbackAPIVersion

        self.seen = set()
        self.messages = 0
        self.lock = threading.Lock()
        self.client = mqtt.Client(CallbackAPIVersion.VERSION2, client_id="pytavik-soak-%d" % os.getpid(),
                                  clean_session=False)
        self.subscribed = threading.Event()
        self.client.on_connect = lambda c, u, f, rc, p=None: c.subscribe(prefix + "/#", qos=1)
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.client.on_message = self._message
        self.client.reconnect_delay_set(0.5, 1)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        if not self.subscribed.wait(30):
            raise SystemExit("soak: the subscription was not acknowledged")

    def _message(self, client, userdata, message):
        if message.topic.endswith("/status"):
            return
        r = json.loads(message.payload)
        with self.lock:
            self.messages += 1
            self.seen.add((message.topic, r["time"]))

    def count(self):
        with self.lock:
            return len(self.seen)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def _lock_database(path, seconds):
    with sqlite3.connect(path, timeout=60) as db:
        db.execute("BEGIN IMMEDIATE")
        time.sleep(seconds)
        db.rollback()


def soak(python, seconds, tmp):
    from broker import Mosquitto
    from pytavik_tools.emulator import Emulator

    link = os.path.join(tmp, "bus")
    db, out = os.path.join(tmp, "r.sqlite"), os.path.join(tmp, "r.jsonl")
    points = os.path.join(tmp, "points.toml")
    with open(points, "w") as f:
        f.write(points_text(link))
    # Every message kept for the subscriber while it is away, however many.
    broker = Mosquitto(settings="max_queued_messages 0\n")
    emu = Emulator(bus_config(), link=link, startup_timeout=60)
    emu.start()
    subscriber = Subscriber(broker.port, "soak")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    err_path = os.path.join(tmp, "stderr.txt")
    done = []
    samples = []
    try:
        with open(err_path, "w") as err:
            proc = subprocess.Popen([python, "-m", "pytavik_tools", "poll", points, "--db", db, "--jsonl", out,
                                     "--mqtt", broker.url + "/soak", "--seconds", str(seconds), "--json"],
                                    stdout=subprocess.PIPE, stderr=err, text=True, env=env)
        began = time.monotonic()
        schedule = [(began + seconds * (i + 1) / (len(EVENTS) + 2), kind) for i, kind in enumerate(EVENTS)]

        def sample_until(when):
            while time.monotonic() < when and proc.poll() is None:
                samples.append((time.monotonic() - began, rss_kib(proc.pid)))
                time.sleep(min(SAMPLE, max(0.0, when - time.monotonic())))

        for when, kind in schedule:
            sample_until(when)
            at = time.monotonic() - began
            if kind == "B":
                broker.stop()
                time.sleep(AWAY)
                broker.start()
            elif kind == "L":
                locker = threading.Thread(target=_lock_database, args=(db, LOCK))
                locker.start()
                sample_until(time.monotonic() + LOCK)
                locker.join()
            else:
                emu.stop()
                time.sleep(AWAY)
                emu = Emulator(bus_config(), link=link, startup_timeout=60)
                emu.start()
            done.append((round(at, 1), kind))
        sample_until(began + seconds + 600)
        stdout, _ = proc.communicate(timeout=120)
        summary = json.loads(stdout)
        # What the broker still hands out: until the subscriber has them all, or 30 s of nothing new.
        last, quiet = -1, time.monotonic()
        while subscriber.count() < summary["reads"] and time.monotonic() - quiet < 30:
            if subscriber.count() != last:
                last, quiet = subscriber.count(), time.monotonic()
            time.sleep(0.2)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        subscriber.close()
        emu.stop()
        broker.close()
    with sqlite3.connect(db) as c:
        rows = c.execute("SELECT count(*) FROM readings").fetchone()[0]
        failures = dict(c.execute("SELECT status, count(*) FROM readings WHERE status != 'ok' GROUP BY status"))
    with open(out) as f:
        lines = sum(1 for _ in f)
    with open(err_path) as f:
        stderr = f.read()
    tenth = seconds / 10

    def median_between(a, b):
        values = [kib for t, kib in samples if a <= t < b]
        return statistics.median(values) / 1024 if values else None

    return {
        "interpreter": subprocess.run([python, "-c", "import platform; print(platform.python_implementation(), "
                                       "platform.python_version())"], capture_output=True, text=True).stdout.strip(),
        "status": proc.returncode, "seconds": summary["seconds"], "reads": summary["reads"],
        "failed": summary["failed"], "failures": failures, "skipped": summary["skipped"],
        "reconnections": summary["reconnections"], "dropped": summary["dropped"],
        "db": rows, "jsonl": lines, "mqtt": subscriber.count(), "mqtt_messages": subscriber.messages,
        "rss_start_mib": median_between(tenth, 2 * tenth), "rss_end_mib": median_between(9 * tenth, seconds + 1),
        "rss_max_mib": max(kib for _, kib in samples) / 1024 if samples else None,
        "rss_tenths_mib": [median_between(k * tenth, (k + 1) * tenth) for k in range(10)],
        "events": done, "stderr": stderr.splitlines(),
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=600.0, help="the run's length (600)")
    p.add_argument("--python", action="append", help="interpreters (default: .venv and .venv-pypy)")
    p.add_argument("--json", help="also write the figures to this file")
    args = p.parse_args()
    pythons = args.python or [os.path.join(ROOT, v, "bin", "python") for v in (".venv", ".venv-pypy")
                              if os.path.exists(os.path.join(ROOT, v, "bin", "python"))]
    results = []
    for python in pythons:
        with tempfile.TemporaryDirectory(prefix="pytavik-soak-") as tmp:
            r = soak(python, args.seconds, tmp)
        results.append(r)
        print(json.dumps({k: v for k, v in r.items() if k != "stderr"}), flush=True)
        print("\n".join("  " + line for line in r["stderr"]), flush=True)
    print()
    print("%d devices x %d points at %g Hz (%d reads/s), %g s; the broker restarted %d times, the database locked "
          "%d times for %g s, the emulator restarted %d times" % (
              DEVICES, POINTS, 1 / EVERY, DEVICES * POINTS / EVERY, args.seconds, EVENTS.count("B"),
              EVENTS.count("L"), LOCK, EVENTS.count("E")))
    print()
    print("| interpreter | exit | reads (summary) | failed | dropped | SQLite rows | JSON lines | from the broker "
          "| every reading in every output | RSS start → end (max) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        lost = sum(r["dropped"].values())
        whole = all(n == r["reads"] - r["dropped"].get(name, 0) for name, n in
                    (("db", r["db"]), ("jsonl", r["jsonl"]), ("mqtt", r["mqtt"])))
        print("| %s | %d | %d | %d | %d | %d | %d | %d | %s | %.1f → %.1f MiB (%.1f) |" % (
            r["interpreter"], r["status"], r["reads"], r["failed"], lost, r["db"], r["jsonl"], r["mqtt"],
            "yes" if whole else "NO", r["rss_start_mib"] or 0, r["rss_end_mib"] or 0, r["rss_max_mib"] or 0))
    print()
    for r in results:
        print("%s, RSS by tenth of the run (MiB): %s" % (r["interpreter"], " ".join(
            "-" if m is None else "%.1f" % m for m in r["rss_tenths_mib"])))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"date": datetime.datetime.now().isoformat(timespec="seconds"), "seconds": args.seconds,
                       "results": results}, f, indent=2)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
