"""One client of the exchange benchmark, in its own process.

    python bench/worker.py --client pytavik|pyserial --port PATH --stream PATH [--net URL]

Run by the interpreter under test (CPython or PyPy).  It opens the exchange
device at --port, the stream device at --stream and the exchange device on
TCP at --net (a socket:// URL), checks that every call
gives what the devices answer, and then reads commands from standard input,
one JSON object a line, answering each with one line of JSON:

    {"run": OP, "calls": N}   N calls of OP (askWord, askData, sendData,
                              readData, "askWord socket://"); answers the user and system CPU
                              seconds of this process, the wall seconds, the
                              calls that failed (silence, a damaged reply, no
                              frame within a second) and the resident size
    {"rss": true}             collects garbage, then answers the resident size
    {"rss": true, "collect": false}   the same without collecting

Only the calls themselves run between the two readings of the clock; the
loop around them is the one a user would write.
"""

import argparse
import gc
import json
import os
import platform
import resource
import sys
import time

ADDRESS = 1
ASK_WORD = 0x10
ASK_DATA = 0x16
BLOCK = bytes(0x20 + i for i in range(64))  # 64 bytes, nothing to escape

# What the devices answer (bench/device.c).
EXPECTED_WORD = 0x2120
EXPECTED_DATA = bytes(0x20 + i for i in range(31))
STREAM_TAG = 5
STREAM_SAMPLES = 62

PAGE = os.sysconf("SC_PAGESIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


NETWORK_OP = "askWord socket://"


def open_pytavik(port, stream, net):
    import pytavik

    link = pytavik.RS485(port, 115)
    streamer = pytavik.RS485(stream, 115)
    remote = pytavik.RS485(net, 115) if net else None
    return link, streamer, remote, pytavik.ErrSignal


def open_pyserial(port, stream, net):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import baseline

    remote = baseline.Link(net, timeout=baseline.NETWORK_SILENCE) if net else None
    return baseline.Link(port), baseline.Link(stream, timeout=1.0), remote, baseline.SignalError


def repeated(call, first, second, failure):
    """The timed loop of one operation, as a user would write it: n calls of
    call(first, second); it returns how many failed."""

    def run(n):
        failed = 0
        for _ in range(n):
            try:
                call(first, second)
            except failure:
                failed += 1
        return failed

    return run


def blocks(link, streamer, remote, failure):
    """The timed loops, one per operation: each makes n calls and returns how
    many failed."""
    askWord = repeated(link.askWord, ADDRESS, ASK_WORD, failure)
    askData = repeated(link.askData, ADDRESS, ASK_DATA, failure)
    sendData = repeated(link.sendData, ADDRESS, BLOCK, failure)

    if hasattr(streamer, "port"):  # the baseline waits as long as its port's timeout

        def read_frame():
            return streamer.readData()

    else:

        def read_frame():
            return streamer.readData(1.0)

    def readData(n):
        call = read_frame
        failed = 0
        for _ in range(n):
            try:
                if call() is None:
                    failed += 1
            except failure:
                failed += 1
        return failed

    loops = {"askWord": askWord, "askData": askData, "sendData": sendData, "readData": readData}
    if remote is not None:
        loops[NETWORK_OP] = repeated(remote.askWord, ADDRESS, ASK_WORD, failure)
    return loops


def check(link, streamer, remote, failure):
    """Every call gives what the devices answer, or the figures mean nothing.
    A loaded machine may make a device miss the 10 ms window now and then, so
    each call has a few tries."""
    read = streamer.readData if hasattr(streamer, "port") else lambda: streamer.readData(1.0)
    calls = {
        "askWord": (lambda: link.askWord(ADDRESS, ASK_WORD), lambda r: r == EXPECTED_WORD),
        "askData": (lambda: link.askData(ADDRESS, ASK_DATA), lambda r: bytes(r) == EXPECTED_DATA),
        "sendData": (lambda: link.sendData(ADDRESS, BLOCK), lambda r: r == 0),
        # the first frame read may be the tail of one
        "readData": (read, lambda r: r and r[0] == STREAM_TAG and len(r[2]) == STREAM_SAMPLES),
    }
    if remote is not None:
        calls[NETWORK_OP] = (lambda: remote.askWord(ADDRESS, ASK_WORD), lambda r: r == EXPECTED_WORD)
    problems = []
    for name, (call, good) in calls.items():
        for _ in range(5):
            try:
                if good(call()):
                    break
            except failure:
                pass
        else:
            problems.append(name)
    if problems:
        raise SystemExit("worker: unexpected results from " + ", ".join(problems))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--client", choices=("pytavik", "pyserial"), required=True)
    ap.add_argument("--port", required=True)
    ap.add_argument("--stream", required=True)
    ap.add_argument("--net")
    args = ap.parse_args()

    opener = open_pytavik if args.client == "pytavik" else open_pyserial
    link, streamer, remote, failure = opener(args.port, args.stream, args.net)
    check(link, streamer, remote, failure)
    loops = blocks(link, streamer, remote, failure)
    out = sys.stdout
    out.write(json.dumps({
        "ready": True,
        "interpreter": "%s %s" % (platform.python_implementation(),
                                  ".".join(platform.python_version_tuple()[:2])),
        "version": sys.version.split()[0],
    }) + "\n")
    out.flush()
    for line in sys.stdin:
        command = json.loads(line)
        if "rss" in command:
            if command.get("collect", True):
                gc.collect()
                gc.collect()
            answer = {"rss": rss()}
        else:
            loop = loops[command["run"]]
            calls = command["calls"]
            before = resource.getrusage(resource.RUSAGE_SELF)
            start = time.perf_counter()
            failed = loop(calls)
            wall = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_SELF)
            answer = {
                "calls": calls,
                "user": after.ru_utime - before.ru_utime,
                "sys": after.ru_stime - before.ru_stime,
                "wall": wall,
                "failed": failed,
                "rss": rss(),
            }
        out.write(json.dumps(answer) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
