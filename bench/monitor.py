#!/usr/bin/env python3
"""What watching a busy bus costs ``pytavik monitor``.

A writer (this process) plays a line kept busy at 921600 bit/s (92160 bytes
a second, 10 bits a byte) into a pseudo-terminal: back-to-back exchanges
(a byte query and its data reply, a word command and ACK, a block query and
its 12-byte reply, a data block command and ACW) and a full-rate stream
(frames of 8 samples, tag 5) after them, over and over, every byte on time
to the millisecond, in the pieces of a USB adapter that hands over what it
has each millisecond (when the machine holds the writer up, it finishes the
frame under way: the line never pauses inside a frame).  ``pytavik monitor`` watches the terminal as a
second adapter would, in a child process, with its output going to a file.

Printed per run: the frames played and the frames the monitor reports (by
kind; none may be missing or damaged, but for the frames in which the
writer itself was held up by the machine for longer than the window, which
the line then really breaks), whether the terminal ever refused
bytes (the monitor fell behind by a whole terminal buffer), and the CPU the
monitor used while the traffic ran, as a share of one core.

    .venv/bin/python bench/monitor.py [--seconds 10] [--json] [--window MS]
        [--python .venv-pypy/bin/python]   (the interpreter that runs the monitor)
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from pytavik_tools import wire  # noqa: E402

RATE = 92160          # bytes a second at 921600 bit/s
PIECE = 0.001         # the adapter hands over what it has every millisecond
LATE = 0.004          # a writer held up this long finishes the frame under way


def cycle():
    """One round of the traffic: (bytes, {kind: frames})."""
    parts = [
        wire.encode(b"\x01\x10"), wire.encode_reply(1, 0x10, b"\x2a"),
        wire.encode(b"\x02\x22\x34\x12"), wire.encode_signal(0x87),
        wire.encode(b"\x01\x16"), wire.encode_reply(1, 0x16, b"EMU-SENSOR-1"),
        wire.encode(b"\x02\x08" + bytes(range(8))), wire.encode_signal(0xD2),
    ]
    counts = {"request": 4, "reply": 2, "signal": 2, "stream": 0}
    for n in range(1, 9):
        samples = b"".join(((2000 + 37 * n + i) & 0xFFFF).to_bytes(2, "little") for i in range(8))
        parts.append(wire.encode(bytes(((n & 3) << 5 | 5, 0)) + samples))
        counts["stream"] += 1
    return b"".join(parts), counts


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])   # utime + stime


def run(seconds, as_json, python, window):
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.set_blocking(master, False)
    data, counts = cycle()
    rounds = int(seconds * RATE / len(data)) + 1
    traffic = data * rounds
    with tempfile.TemporaryDirectory() as tmp:
        out_path = os.path.join(tmp, "out")
        env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "python"))
        args = [python, "-m", "pytavik_tools", "monitor", "--port", path, "--rate", "921",
                "--window", str(window * 1000)]
        if as_json:
            args.append("--json")
        with open(out_path, "w") as out:
            child = subprocess.Popen(args, stdout=out, stderr=subprocess.PIPE, env=env)
            time.sleep(2.0)   # start-up (imports; the JIT's warm-up is part of the run)
            hz = os.sysconf("SC_CLK_TCK")
            ticks0 = cpu_ticks(child.pid)
            t0 = time.monotonic()
            sent = 0
            refused = 0
            last = t0
            stalls = 0
            while sent < len(traffic):
                now = time.monotonic()
                due = min(len(traffic), int((now - t0) * RATE))
                if now - last > window and sent and traffic[sent - 1] != 0xC0:
                    stalls += 1     # the line paused inside a frame: the frame is broken
                if now - last > LATE and due > sent:
                    # This process was held up: finish the frame under way,
                    # as the line would have (a pause inside a frame breaks it).
                    end = traffic.find(b"\xc0", due - 1)
                    due = len(traffic) if end < 0 else end + 1
                last = now
                if due > sent:
                    try:
                        n = os.write(master, traffic[sent:due])
                    except BlockingIOError:
                        n = 0
                    if n < due - sent:
                        refused += 1
                    sent += n
                time.sleep(PIECE)
            elapsed = time.monotonic() - t0
            time.sleep(0.2)
            ticks1 = cpu_ticks(child.pid)
            child.send_signal(2)
            _, err = child.communicate(timeout=30)
        with open(out_path) as f:
            text = f.read()
        if os.environ.get("MONITOR_BENCH_KEEP"):
            with open(os.environ["MONITOR_BENCH_KEEP"], "w") as f:
                f.write(text)
    os.close(master)
    os.close(slave)
    heard = {}
    if as_json:
        lines = text.splitlines()
        summary = json.loads(lines[-1])
        for line in lines[:-1]:
            kind = json.loads(line)["kind"]
            heard[kind] = heard.get(kind, 0) + 1
    else:
        for line in text.splitlines():
            for word in line.split()[1:]:
                if word in ("request", "reply", "signal", "stream", "damaged"):
                    heard[word] = heard.get(word, 0) + 1
                    break
                if len(word) != 2:
                    break
    played = {k: v * rounds for k, v in counts.items()}
    cpu = (ticks1 - ticks0) / hz / elapsed
    implementation = subprocess.check_output(
        [python, "-c", "import platform; print(platform.python_implementation())"], text=True).strip()
    return {"interpreter": implementation, "output": "json" if as_json else "text", "window_ms": window * 1000,
            "seconds": round(elapsed, 2), "bytes": len(traffic), "played": played, "heard": heard,
            "lost": sum(played.values()) - sum(heard.get(k, 0) for k in played),
            "damaged": heard.get("damaged", 0), "writer_stalls": stalls, "refused": refused, "cpu": round(cpu, 3),
            "status": child.returncode, "stderr": err.decode().strip()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--json", action="store_true", help="the monitor prints JSON lines")
    ap.add_argument("--python", default=sys.executable, help="the interpreter that runs the monitor")
    ap.add_argument("--window", type=float, default=10.0,
                    help="the monitor's --window in ms: a pause inside a frame longer than this "
                         "breaks the frame (default: 10)")
    args = ap.parse_args()
    r = run(args.seconds, args.json, args.python, args.window / 1000.0)
    print(json.dumps(r))
    print("%s %s, window %g ms: %.1f s, %d frames played, %d lost, %d damaged (the writer stalled inside a frame "
          "%d times), terminal refused bytes %d times; monitor CPU %.1f %% of a core"
          % (r["interpreter"], r["output"], r["window_ms"], r["seconds"], sum(r["played"].values()), r["lost"],
             r["damaged"], r["writer_stalls"], r["refused"], 100 * r["cpu"]))


if __name__ == "__main__":
    main()
