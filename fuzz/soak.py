"""A long run of exchanges against the device emulator, faults mixed in.

    python fuzz/soak.py                  one million exchanges
    python fuzz/soak.py --calls 20000    a shorter run

(bash fuzz/soak.sh runs it under CPython and PyPy, from the .venv and
.venv-pypy that `bash dev.sh setup` makes.)

The emulator runs in its own process on a bus with one device per fault it
offers (silent, bad_crc, split, leading_end, trailing, overlong, echo) and
healthy devices that answer NAK, ACN, ACW (busy) and NOD (data not ready),
keep counters and registers to read back, and send stream bursts.  Every
exchange is judged against what its device must answer:

- ok: the value or the exception the device's behaviour calls for;
- timing: DSC where an answer was due, or a stream frame that did not come
  within a second: the emulator did not get the processor in time (on a
  busy machine);
- late: a wrong answer after a timing DSC and before the next right one:
  the answer to an earlier request (or a burst's frames), later than the
  module waits for it (one window of quiet after the failure), was taken
  for this one's; the wire protocol has no way to tell them apart;
- wrong: anything else (a wrong value, an unexpected exception).

At the end it prints the exchanges, the faults injected by kind, the
exceptions by kind, the outcomes, and the open descriptors and resident
size of this process and of the emulator at the start, after the warm-up
and at the end.  The exit status is 1 when any exchange went wrong or this
process has more descriptors open at the end than after the warm-up.
"""
import argparse
import os
import platform
import random
import sys
import time
from collections import Counter

import pytavik
from pytavik_tools.emulator import Emulator

# Addresses of the healthy devices and of one device per fault.
SENSOR, ACTUATOR, LAB, STREAMER = 10, 11, 12, 13
FAULTS = {
    "silent": (20, {"silent": True}),
    "bad_crc": (21, {"bad_crc": True}),
    "split": (22, {"split": {"pieces": 3, "gap_ms": 1}}),
    "leading_end": (23, {"leading_end": 3}),
    "trailing": (24, {"trailing": "55 66 c0 01"}),
    "overlong": (25, {"overlong": 140}),
    "echo": (26, {"echo": True}),
}
NAME = b"SOAK-SENSOR"
TAG, SAMPLES = 6, 8


def faulty(address, fault):
    return {"address": address, "fault": fault, "commands": {
        "status": {"id": 1, "kind": "ask_byte", "value": address},
        "go": {"id": 2, "kind": "send_simple"}}}


BUS = {"devices": [
    {"address": SENSOR, "name": "sensor", "commands": {
        "status": {"id": 1, "kind": "ask_byte", "value": 0x5A},
        "serial": {"id": 2, "kind": "ask_word", "value": 0xBEEF},
        "offset": {"id": 3, "kind": "ask_long", "value": -123456},
        "name": {"id": 4, "kind": "ask_data", "value": NAME.decode()},
        "counter": {"id": 5, "kind": "ask_byte", "value": {"count": {"start": 0, "step": 1}}}}},
    {"address": ACTUATOR, "name": "actuator", "registers": {"mode": 0, "setpoint": 0},
     "commands": {
         "mode": {"id": 0x21, "kind": "send_byte", "store": "mode", "reply": "ACY"},
         "setpoint": {"id": 0x22, "kind": "send_word", "store": "setpoint"},
         "locked": {"id": 0x24, "kind": "send_simple", "reply": "ACW"},
         "get_mode": {"id": 0x30, "kind": "ask_byte", "value": {"register": "mode"}},
         "get_setpoint": {"id": 0x31, "kind": "ask_word", "value": {"register": "setpoint"}},
         "get_block": {"id": 0x32, "kind": "ask_data", "value": {"register": "block"}}},
     "data": {"store": "block"}},
    {"address": LAB, "name": "lab", "commands": {
        "measure": {"id": 0x25, "kind": "send_simple"},
        "result": {"id": 0x33, "kind": "ask_data", "value": {"count": {"start": 1, "step": 1}, "length": 4},
                   "not_ready": {"reads": 1, "after": "measure"}}}},
    {"address": STREAMER, "name": "streamer",
     "stream": {"tag": TAG, "samples": SAMPLES, "rate": 50,
                "values": {"count": {"start": 0, "step": 1}}},
     "commands": {"burst": {"id": 0x42, "kind": "send_byte", "stream": "burst"}}},
] + [faulty(address, fault) for address, fault in FAULTS.values()]}


class Soak:
    """Runs the exchanges and keeps the tallies."""

    def __init__(self, link, rng):
        self.link, self.rng = link, rng
        self.exchanges = 0
        self.reads = 0
        self.frames = 0
        self.faults = Counter()
        self.exceptions = Counter()
        self.outcomes = Counter()
        self.wrong = []
        self.late = []
        self.after_timing = False  # a timing DSC, and no right answer since
        self.counter = None    # the sensor's next counter value, once known
        self.counter_failed = False
        self.number = None     # the stream's last frame number, once known

    # -- one call and its judgement ---------------------------------------

    def call(self, method, *args):
        """(result, None) or (None, exception); counts what it raised."""
        if method == "readData":
            self.reads += 1
        else:
            self.exchanges += 1
        try:
            return getattr(self.link, method)(*args), None
        except Exception as e:  # noqa: BLE001 - tallied and judged
            self.exceptions["%s %s" % (type(e).__name__, e)] += 1
            return None, e

    def judge(self, what, got, error, want):
        """want: the value, or the abbreviation of the ErrSignal due."""
        if isinstance(want, str):
            ok = isinstance(error, pytavik.ErrSignal) and str(error) == want
        else:
            ok = error is None and got == want and type(got) is type(want)
        timing = not ok and isinstance(error, pytavik.ErrSignal) and str(error) == "DSC"
        if ok:
            self.outcomes["ok"] += 1
        elif timing:
            self.outcomes["timing"] += 1
        else:
            kind = "late" if self.after_timing else "wrong"
            self.outcomes[kind] += 1
            details = self.late if self.after_timing else self.wrong
            if len(details) < 20:
                details.append("%s: got %r, expected %r (trace %r)" % (
                    what, error if error is not None else got, want, self.link.trace))
        self.after_timing = (self.after_timing or timing) and not ok
        return ok

    def fail(self, what, got):
        kind = "late" if self.after_timing else "wrong"
        self.outcomes[kind] += 1
        details = self.late if self.after_timing else self.wrong
        if len(details) < 20:
            details.append("%s: got %r (trace %r)" % (what, got, self.link.trace))

    def expect(self, what, want, method, *args):
        got, error = self.call(method, *args)
        return self.judge(what, got, error, want)

    # -- scenarios ----------------------------------------------------------

    def sensor(self):
        method, cid, want = self.rng.choice([
            ("askByte", 1, 0x5A), ("askWord", 2, 0xBEEF), ("askLong", 3, -123456),
            ("askData", 4, NAME)])
        self.expect("sensor %s" % method, want, method, SENSOR, cid)

    def raw(self):
        self.expect("raw query", NAME, "askRaw", bytes([SENSOR, 4]))

    def counter_read(self):
        got, error = self.call("askByte", SENSOR, 5)
        if self.counter is None or (error is None and self.counter_failed):
            # After silence the device may have counted a read whose
            # answer never arrived: take its word again.
            self.judge("counter", got, error, got if error is None else 0)
        else:
            self.judge("counter", got, error, self.counter)
        self.counter_failed = error is not None
        if error is None:
            self.counter = (got + 1) % 256

    def read_back(self):
        kind = self.rng.randrange(3)
        if kind == 0:
            value = self.rng.randrange(256)
            if self.expect("set mode", 0, "sendByteCommand", ACTUATOR, 0x21, value):
                self.expect("get mode", value, "askByte", ACTUATOR, 0x30)
        elif kind == 1:
            value = self.rng.randrange(65536)
            if self.expect("set setpoint", 0, "sendWordCommand", ACTUATOR, 0x22, value):
                self.expect("get setpoint", value, "askWord", ACTUATOR, 0x31)
        else:
            block = bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(32)))
            if self.expect("send block", 0, "sendData", ACTUATOR, block):
                self.expect("get block", block, "askData", ACTUATOR, 0x32)

    def nak(self):
        # A byte command to a query's id: the request's length does not fit.
        self.faults["NAK"] += 1
        self.expect("NAK", "NAK", "sendByteCommand", SENSOR, 1, 0)

    def acn(self):
        self.faults["ACN"] += 1
        self.expect("ACN", "ACN", "askByte", SENSOR, 0x7F)

    def acw(self):
        self.faults["ACW"] += 1
        self.expect("ACW", pytavik.RS485.BUSY, "sendSimpleCommand", ACTUATOR, 0x24)

    def not_ready(self):
        self.faults["NOD"] += 1
        if self.expect("measure", 0, "sendSimpleCommand", LAB, 0x25):
            self.expect("not ready", b"", "askData", LAB, 0x33)
            got, error = self.call("askData", LAB, 0x33)
            self.judge("ready", len(got) if error is None else got, error, 4)

    def fault(self):
        kind = self.rng.choice(sorted(FAULTS))
        address = FAULTS[kind][0]
        self.faults[kind] += 1
        if kind == "silent":
            self.expect(kind, "DSC", "askByte", address, 1)
        elif kind in ("bad_crc", "overlong"):
            self.expect(kind, "EER", "sendSimpleCommand", address, 2)
        elif kind == "echo":
            # Without echo mode the echo is taken for the reply: a frame
            # with no data, which no query or command accepts.
            echo = self.rng.randrange(2) == 0
            self.link.echo = echo
            self.expect(kind, address if echo else "EER", "askByte", address, 1)
            self.link.echo = False
        else:
            self.expect(kind, address, "askByte", address, 1)

    def burst(self):
        n = self.rng.randrange(1, 9)
        self.faults["stream burst"] += 1
        if not self.expect("burst", 0, "sendByteCommand", STREAMER, 0x42, n):
            # The frames may have gone out all the same, unread.
            self.number = None
            return
        for _ in range(n):
            got, error = self.call("readData", 1.0)
            if error is None and got is None:
                self.outcomes["timing"] += 1
                # Frames that come too late must not reach a later exchange.
                while self.link.readData(0.05) is not None:
                    self.reads += 1
                self.number = None
                return
            if error is not None:
                self.fail("stream frame", error)
                self.number = None
                continue
            tag, number, samples = got
            if tag != TAG or len(samples) != SAMPLES or (self.number is not None and number != self.number + 1):
                self.fail("stream frame after %r" % self.number, got)
            else:
                self.frames += 1
                self.outcomes["ok"] += 1
            self.number = number

    SCENARIOS = [
        (sensor, 40), (raw, 5), (counter_read, 10), (read_back, 20),
        (nak, 3), (acn, 3), (acw, 3), (not_ready, 2), (fault, 4), (burst, 1),
    ]


def sample(pid=None):
    """(open descriptors, resident size in kB) of a process."""
    where = "/proc/%s" % (pid or "self")
    fds = len(os.listdir(where + "/fd"))
    with open(where + "/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return fds, rss


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=1000000, help="exchanges to make (default 1000000)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the scenario mix (default 1)")
    parser.add_argument("--timeout", type=float, default=10.0, metavar="MS",
                        help="the reply window in ms (default 10, the module's)")
    parser.add_argument("--progress", type=int, default=100000, metavar="N",
                        help="a progress line on stderr every N exchanges")
    args = parser.parse_args(argv)

    emulator = Emulator(BUS)
    path = emulator.start()
    samples = {}
    try:
        samples["start"] = sample(), sample(emulator.pid)
        link = pytavik.RS485(path, 115, timeout=args.timeout / 1000)
        soak = Soak(link, random.Random(args.seed))
        functions = [f for f, _ in Soak.SCENARIOS]
        weights = [w for _, w in Soak.SCENARIOS]
        warm_up = args.calls // 10
        started = time.monotonic()
        progress = args.progress
        while soak.exchanges < args.calls:
            if "warm" not in samples and soak.exchanges >= warm_up:
                samples["warm"] = sample(), sample(emulator.pid)
            soak.rng.choices(functions, weights)[0](soak)
            if soak.exchanges >= progress:
                (fds, rss), (_, emulator_rss) = sample(), sample(emulator.pid)
                print("soak: %d exchanges, %.0f s; descriptors %d, RSS %d kB, emulator RSS %d kB"
                      % (soak.exchanges, time.monotonic() - started, fds, rss, emulator_rss),
                      file=sys.stderr, flush=True)
                progress += args.progress
        took = time.monotonic() - started
        samples["end"] = sample(), sample(emulator.pid)
        sent, failed = link.sentCount, link.failCount
        link.close()
    finally:
        status = emulator.stop()

    print("pytavik soak, %s, %s %s, pytavik %s" % (
        time.strftime("%Y-%m-%d"), platform.python_implementation(), platform.python_version(),
        pytavik.__version__))
    print("%d exchanges in %.0f s (%.0f per second), window %g ms, seed %d; sentCount %d, failCount %d"
          % (soak.exchanges, took, soak.exchanges / took, args.timeout, args.seed, sent, failed))
    print("stream: %d frames read, %d more readData calls" % (soak.frames, soak.reads - soak.frames))
    print("faults injected: %d (%s)" % (sum(soak.faults.values()), ", ".join(
        "%s %d" % kv for kv in sorted(soak.faults.items()))))
    print("outcomes: " + ", ".join("%s %d" % (k, soak.outcomes[k]) for k in ("ok", "timing", "late", "wrong")))
    print("exceptions by kind:")
    for kind, n in sorted(soak.exceptions.items(), key=lambda kv: -kv[1]):
        print("  %8d  %s" % (n, kind))
    print("%-22s %10s %10s %10s" % ("", "start", "warm", "end"))
    for i, what in enumerate(("host descriptors", "host RSS kB")):
        print("%-22s %10d %10d %10d" % (what, *(samples[k][0][i] for k in ("start", "warm", "end"))))
    for i, what in enumerate(("emulator descriptors", "emulator RSS kB")):
        print("%-22s %10d %10d %10d" % (what, *(samples[k][1][i] for k in ("start", "warm", "end"))))
    for line in soak.late:
        print("late: " + line)
    for line in soak.wrong:
        print("wrong: " + line)
    print("emulator exit status %d" % status)
    leaked = samples["end"][0][0] > samples["warm"][0][0]
    return 1 if soak.outcomes["wrong"] or leaked or status else 0


if __name__ == "__main__":
    sys.exit(main())
