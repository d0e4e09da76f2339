"""``pytavik demo``: a guided session with ``pytavik.RS485`` on the emulated bus.

It starts the emulator's default bus (addresses 1 sensor, 2 actuator,
3 streamer), makes one call of every kind on it, prints each call and its
result or exception as a table, reads two seconds of the streamer through
:class:`.streaming.StreamReader` and prints them as a text plot, polls a
point into SQLite with ``pytavik poll`` (:mod:`..poll.demo_view`), and stops the
emulator.  Every step states
what it must give; the exit status is 0 when all did, else 1.  Nothing
waits on luck: the link's reply window is a generous 500 ms (the emulator
answers at once, but a busy machine may keep it from running for a while),
and the only other waits are a bounded poll for a measurement that becomes
ready and the time-outs of ``readData``.  Signals are told by their codes,
named through ``pytavik.signals``.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import Any, Callable, List, Mapping, NamedTuple, Optional, TYPE_CHECKING, TextIO, Tuple

from .. import textplot
from ..streaming import StreamReader

if TYPE_CHECKING:
    from pytavik import RS485

WHAT = 26   # width of the "what" column
CALL = 34   # width of the "call" column
STREAM_SECONDS = 2.0   # how long the stream view reads
WINDOW_MS = 500        # the reply window: generous, for a busy machine
DEFAULT_WINDOW_MS = 10


class Step(NamedTuple):
    what: str
    call: str                       # the call as the reader would write it
    run: Callable[[Any], Any]       # the call, on the RS485 object
    expect: Callable[[Any], bool]   # does the outcome (value or exception) fit?


def _is(value: Any) -> Callable[[Any], bool]:
    return lambda outcome: type(outcome) is type(value) and outcome == value


def _signal(code: int) -> Callable[[Any], bool]:
    """The outcome is an ErrSignal carrying this signal code."""
    def check(outcome: Any) -> bool:
        return type(outcome).__name__ == "ErrSignal" and getattr(outcome, "code", None) == code
    return check


def _frame(number: int) -> Callable[[Any], bool]:
    def check(outcome: Any) -> bool:
        return (isinstance(outcome, tuple) and outcome[:2] == (5, number)
                and len(outcome[2]) == 8 and all(1000 <= s <= 3000 for s in outcome[2]))
    return check


def _wait_ready(x: RS485) -> bytes:
    """Ask for the measurement until it is there (it takes 300 ms), at most 3 s."""
    deadline = time.monotonic() + 3.0
    while True:
        data = x.askData(2, 0x33)
        if data or time.monotonic() > deadline:
            return data
        time.sleep(0.05)


def _sections(signals: Mapping[int, Tuple[str, str]]) -> List[Tuple[str, List[Step]]]:
    """The steps, by section; ``signals`` is ``pytavik.signals``."""
    from .. import codes   # the extension is loaded by now

    code = codes.BY_NAME
    DONE, BUSY = 0, 1
    block = b"\x01\xc0\xdb\xff"   # END and ESC inside: the link escapes them
    return [
        ("Queries: device 1, the sensor", [
            Step("status byte", "x.askByte(1, 0x10)", lambda x: x.askByte(1, 0x10), _is(42)),
            Step("counter, +1 per read", "x.askByte(1, 0x11)", lambda x: x.askByte(1, 0x11), _is(0)),
            Step("counter again", "x.askByte(1, 0x11)", lambda x: x.askByte(1, 0x11), _is(1)),
            Step("serial word (0x1234)", "x.askWord(1, 0x12)", lambda x: x.askWord(1, 0x12), _is(4660)),
            Step("temperature, a sine", "x.askWord(1, 0x13)", lambda x: x.askWord(1, 0x13),
                 lambda v: type(v) is int and 200 <= v <= 300),
            Step("offset, a negative long", "x.askLong(1, 0x14)", lambda x: x.askLong(1, 0x14),
                 _is(-123456)),
            Step("name, a data block", "x.askData(1, 0x16)", lambda x: x.askData(1, 0x16),
                 _is(b"EMU-SENSOR-1")),
            Step("status, as a raw request", "x.askRaw(b'\\x01\\x10')", lambda x: x.askRaw(b"\x01\x10"),
                 _is(b"*")),
        ]),
        ("Commands and read-backs: device 2, the actuator", [
            Step("reset (answers ACK)", "x.sendSimpleCommand(2, 0x20)",
                 lambda x: x.sendSimpleCommand(2, 0x20), _is(DONE)),
            Step("set mode (answers ACY)", "x.sendByteCommand(2, 0x21, 7)",
                 lambda x: x.sendByteCommand(2, 0x21, 7), _is(DONE)),
            Step("read the mode back", "x.askByte(2, 0x30)", lambda x: x.askByte(2, 0x30), _is(7)),
            Step("set the setpoint", "x.sendWordCommand(2, 0x22, 1500)",
                 lambda x: x.sendWordCommand(2, 0x22, 1500), _is(DONE)),
            Step("read the setpoint back", "x.askWord(2, 0x31)", lambda x: x.askWord(2, 0x31), _is(1500)),
            Step("store a data block", "x.sendData(2, %r)" % block, lambda x: x.sendData(2, block), _is(DONE)),
            Step("read the block back", "x.askData(2, 0x32)", lambda x: x.askData(2, 0x32), _is(block)),
        ]),
        ("Busy and not ready: device 2", [
            Step("locked: always busy", "x.sendSimpleCommand(2, 0x24)",
                 lambda x: x.sendSimpleCommand(2, 0x24), _is(BUSY)),
            Step("start a measurement", "x.sendSimpleCommand(2, 0x25)",
                 lambda x: x.sendSimpleCommand(2, 0x25), _is(DONE)),
            Step("result at once: NOD", "x.askData(2, 0x33)", lambda x: x.askData(2, 0x33), _is(b"")),
            Step("result 300 ms later", "x.askData(2, 0x33)  # polled", _wait_ready,
                 lambda v: type(v) is bytes and len(v) == 4),
            Step("move: busy for 2 s", "x.sendSimpleCommand(2, 0x23)",
                 lambda x: x.sendSimpleCommand(2, 0x23), _is(DONE)),
            Step("reset while moving", "x.sendSimpleCommand(2, 0x20)",
                 lambda x: x.sendSimpleCommand(2, 0x20), _is(BUSY)),
        ]),
        ("Errors", [
            Step("unknown command", "x.askByte(2, 0x7f)", lambda x: x.askByte(2, 0x7F), _signal(code["ACN"])),
            Step("silent address", "x.askByte(9, 0x10)", lambda x: x.askByte(9, 0x10), _signal(code["DSC"])),
            Step("a byte asked as a word", "x.askWord(1, 0x10)", lambda x: x.askWord(1, 0x10),
                 _signal(code["EER"])),
        ]),
        ("Stream: device 3, the streamer", [
            Step("restart frame numbers", "x.resetData()", lambda x: x.resetData(), _is(None)),
            Step("burst of 3 frames", "x.sendByteCommand(3, 0x42, 3)",
                 lambda x: x.sendByteCommand(3, 0x42, 3), _is(DONE)),
        ] + [
            Step("stream frame %d" % n, "x.readData(1.0)", lambda x: x.readData(1.0), _frame(n))
            for n in (1, 2, 3)
        ] + [
            Step("no more frames", "x.readData(0.1)", lambda x: x.readData(0.1), _is(None)),
        ]),
    ]


def show(outcome: Any) -> str:
    """The outcome of a call as the table shows it."""
    if isinstance(outcome, BaseException):
        name = type(outcome).__name__
        if name == "ErrSignal":
            return "ErrSignal %s: %s" % (outcome, getattr(outcome, "message", ""))
        return "%s: %s" % (name, " ".join(str(outcome).split()))
    if isinstance(outcome, tuple) and len(outcome) == 3 and hasattr(outcome[2], "typecode"):
        tag, number, samples = outcome
        head = ", ".join(str(s) for s in samples[:4])
        more = ", ... %d in all" % len(samples) if len(samples) > 4 else ""
        return "(%d, %d, array('%s', [%s%s]))" % (tag, number, samples.typecode, head, more)
    if type(outcome) is int and outcome in (0, 1):
        return "%d" % outcome
    return repr(outcome)


def _row(out: TextIO, what: str, call: str, result: str) -> None:
    out.write(("  %-*s | %-*s | %s" % (WHAT, what, CALL, call, result)).rstrip() + "\n")
    out.flush()


def session(x: RS485, out: TextIO, signals: Mapping[int, Tuple[str, str]]) -> int:
    """Run every step on ``x``; return the number of steps that went otherwise.
    ``signals`` is ``pytavik.signals``."""
    failed = 0
    for title, steps in _sections(signals):
        out.write("\n%s\n" % title)
        _row(out, "what", "call", "result")
        out.write("  %s-+-%s-+-%s\n" % ("-" * WHAT, "-" * CALL, "-" * 44))
        for step in steps:
            try:
                outcome = step.run(x)
            except Exception as e:  # the table shows exceptions as results
                outcome = e
            text = show(outcome)
            if text in ("0", "1") and step.call.startswith("x.send"):
                text += " (DONE)" if outcome == 0 else " (BUSY)"
            if not step.expect(outcome):
                failed += 1
                text += "   <-- not as expected"
            _row(out, step.what, step.call, text)
    return failed


def stream_view(x: RS485, out: TextIO, seconds: float = STREAM_SECONDS) -> int:
    """Start device 3's stream, read it for ``seconds`` through the stream
    helper, stop it, and print the plot of the latest samples and the
    figures.  Returns 1 if anything went otherwise than it should, else 0."""
    out.write("\nStream view: device 3 streaming for %g s, read with pytavik_tools.streaming\n" % seconds)
    out.write("  >>> x.sendSimpleCommand(3, 0x40)   # start\n"
              "  >>> reader = StreamReader(x, seconds=%g, reset=True)\n"
              "  >>> for frame in reader: ...\n"
              "  >>> x.sendSimpleCommand(3, 0x41)   # stop (again if a frame garbled the answer)\n"
              % seconds)
    out.flush()
    history = textplot.History()
    reader = StreamReader(x, seconds=seconds, reset=True)
    problems = []
    try:
        if x.sendSimpleCommand(3, 0x40) != 0:
            problems.append("start answered BUSY")
        for frame in reader:
            history.add(frame.tag, frame.samples)
    except Exception as e:  # shown, and counted as not as expected
        problems.append(show(e))
    finally:
        problems += _stop(x)
    for line in textplot.render(history, columns=78):
        out.write("  %s\n" % line)
    figures = reader.figures
    if not problems and (figures.frames == 0 or figures.lost or figures.damaged
                         or list(history.tags) != [5]):
        problems.append("expected frames of tag 5, none lost or damaged")
    out.write("  %s%s\n" % (figures.line(), "".join("   <-- not as expected: " + p for p in problems)))
    out.flush()
    return 1 if problems else 0


MONITOR_CALLS: List[Tuple[str, Callable[[RS485], object]]] = [("x.askByte(1, 0x10)", lambda x: x.askByte(1, 0x10)),
                 ("x.sendWordCommand(2, 0x22, 1500)", lambda x: x.sendWordCommand(2, 0x22, 1500)),
                 ("x.sendData(2, b'\\x01\\xc0')", lambda x: x.sendData(2, b"\x01\xc0")),
                 ("x.askByte(2, 0x7f)", lambda x: x.askByte(2, 0x7F))]
MONITOR_FRAMES = 2 * len(MONITOR_CALLS)


def monitor_view(x: RS485, tap: str, out: TextIO) -> int:
    """Watch the emulator's tap with ``pytavik monitor`` (in its own process)
    while a few calls go over the bus, and print what it shows.  Returns 1
    if anything went otherwise than it should, else 0."""
    import os
    import select
    import subprocess

    out.write("\nBus monitor: pytavik monitor on the emulator's tap, a second adapter on the bus\n")
    command = "pytavik monitor --port %s --frames %d" % (tap, MONITOR_FRAMES)
    out.write("  $ %s\n" % command)
    for call, _ in MONITOR_CALLS:
        out.write("  >>> %s\n" % call)
    out.flush()
    env = dict(os.environ)
    parent = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env["PYTHONPATH"] = parent + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    proc = subprocess.Popen([sys.executable, "-m", "pytavik_tools"] + command.split()[1:],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, universal_newlines=True)
    problems = []
    try:
        # It watches once it says so (on stderr); what went before is not heard.
        assert proc.stderr is not None   # a pipe
        if not select.select([proc.stderr], [], [], 20.0)[0] or "watching" not in proc.stderr.readline():
            problems.append("the monitor did not start")
        else:
            for _, act in MONITOR_CALLS:
                try:
                    act(x)
                except Exception:  # the monitor shows what the device answered
                    pass
        shown, errors = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        shown, errors = proc.communicate()
        problems.append("the monitor did not end")
    for line in shown.splitlines():
        out.write("  %s\n" % line)
    if not problems and (proc.returncode != 0 or shown.count("  from ") != len(MONITOR_CALLS)):
        problems.append("expected %d requests and their answers" % len(MONITOR_CALLS))
    if problems:
        out.write("  <-- not as expected: %s %s\n" % ("; ".join(problems), " ".join(errors.split())))
    out.flush()
    return 1 if problems else 0


STOP_ATTEMPTS = 3


def _abbreviation(error: BaseException) -> str:
    """The abbreviation of an ErrSignal's code in ``pytavik.signals`` ("" for other errors)."""
    import pytavik

    code = getattr(error, "code", None)
    row = pytavik.signals.get(code) if isinstance(code, int) else None
    return row[0] if row else ""


def _stop(x: RS485) -> List[str]:
    """Stop device 3's stream; what went wrong, if anything.  A stream frame
    sent just before the device took the stop command may come ahead of its
    answer and garble it (EER): the command is then sent again."""
    for attempt in range(1, STOP_ATTEMPTS + 1):
        try:
            return [] if x.sendSimpleCommand(3, 0x41) == 0 else ["stop answered BUSY"]
        except Exception as e:
            if _abbreviation(e) != "EER" or attempt == STOP_ATTEMPTS:
                return ["stop: " + show(e)]
    return []


def arguments(p: argparse.ArgumentParser) -> None:
    p.description = (
        "Start the emulated default bus (1 sensor, 2 actuator, 3 streamer), make one call of "
        "every kind on it through pytavik.RS485, print each call with its result or exception, "
        "show two seconds of the streamer's frames as a text plot, show what pytavik monitor "
        "hears on the emulator's tap during a few more calls, poll a point into SQLite with "
        "pytavik poll, and stop the emulator. "
        "Exit status 0 when every call gave what it should, 1 otherwise (or when the emulator "
        "cannot start).")


def run(args: argparse.Namespace, out: Optional[TextIO] = None) -> int:
    out = out or sys.stdout
    try:
        import pytavik
    except ImportError as e:
        print("pytavik demo: cannot import the pytavik extension: %s" % e, file=sys.stderr)
        return 1
    from ..emulator import EmulatorError, running

    import tempfile

    started = time.monotonic()
    try:
        with tempfile.TemporaryDirectory(prefix="pytavik-demo-") as tmp, \
                running(tap=tmp + "/ttyTAP") as path:
            out.write("pytavik demo: emulated bus on %s (devices 1, 2, 3; other addresses are silent)\n"
                      % path)
            out.write("reply window %d ms (generous, for a busy machine; the default is %d ms)\n"
                      % (WINDOW_MS, DEFAULT_WINDOW_MS))
            out.write("  >>> x = pytavik.RS485(%r, 115, timeout=%g, matchReply=True)\n" % (path, WINDOW_MS / 1000))
            out.write("  (matchReply: an answer must carry the request's address and command, as the emulator's "
                      "do, so a stream frame is never taken for one)\n")
            with pytavik.RS485(path, 115, timeout=WINDOW_MS / 1000, matchReply=True) as x:
                failed = session(x, out, pytavik.signals)
                failed += stream_view(x, out)
                failed += monitor_view(x, tmp + "/ttyTAP", out)
            from ..poll.demo_view import poll_view
            failed += poll_view(path, tmp, out)
            # (the terminal is closed before the emulator goes)
            out.write("\nstopping the emulator\n")
    except EmulatorError as e:
        print("pytavik demo: emulator failed: %s" % " ".join(str(e).split()), file=sys.stderr)
        return 1
    seconds = time.monotonic() - started
    if failed:
        out.write("pytavik demo: %d call(s) did not give what they should (%.1f s)\n" % (failed, seconds))
        return 1
    out.write("pytavik demo: done, every call gave what it should (%.1f s)\n" % seconds)
    return 0
