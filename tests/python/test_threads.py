"""RS485 inside real programs: other threads, several objects, signals."""
import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import pytavik
from conftest import GENEROUS, Terminal, data_reply, slip, wait_until_blocked
from pytavik_tools.emulator import running


@pytest.fixture
def silent():
    """A link on a terminal where nobody answers."""
    t = Terminal()
    link = pytavik.RS485(t.path, 115, timeout=0.3)
    yield link
    link.close()
    t.close()


def test_other_threads_run_while_a_call_waits(silent):
    counted = 0
    stop = threading.Event()

    def count():
        nonlocal counted
        while not stop.is_set():
            counted += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.05)
        before = counted
        with pytest.raises(pytavik.ErrSignal, match="DSC"):
            silent.askByte(1, 0x10)  # waits 0.3 s on the silent line
        during = counted - before
    finally:
        stop.set()
        counter.join()
    # Holding the interpreter lock for the whole wait would leave the
    # counter where it was, give or take a switch interval.
    assert during > 1000


def test_calls_on_different_objects_overlap():
    terminals = [Terminal(), Terminal()]
    links = [pytavik.RS485(t.path, 115, timeout=0.3) for t in terminals]
    spans = {}

    def ask(i):
        start = time.monotonic()
        with pytest.raises(pytavik.ErrSignal):
            links[i].askByte(1, 0x10)
        spans[i] = (start, time.monotonic())

    try:
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for link in links:
            link.close()
        for t in terminals:
            t.close()
    (a0, a1), (b0, b1) = spans[0], spans[1]
    assert a0 < b1 and b0 < a1, "the two waits did not overlap"


# How running() serves the bus: on its terminal, or on TCP (raw, or Telnet
# with the COM-PORT-OPTION).
LINES = {
    "terminal": {},
    "socket": {"tcp": "127.0.0.1:0"},
    "rfc2217": {"tcp": "127.0.0.1:0", "rfc2217": True},
}


@pytest.mark.parametrize("line", list(LINES))
def test_two_threads_share_one_object(tmp_path, line):
    """Calls from two threads run one after another: every answer is right
    and every request frame reaches the device whole."""
    record = tmp_path / "requests.txt"
    calls = 1000
    with running(record=str(record), **LINES[line]) as path:
        with pytavik.RS485(path, 115, timeout=GENEROUS) as link:
            failures = []

            def ask(method, command, want):
                for _ in range(calls):
                    try:
                        got = getattr(link, method)(1, command)
                    except Exception as e:  # noqa: BLE001 - reported below
                        got = e
                    if got != want:
                        failures.append((method, got))

            threads = [threading.Thread(target=ask, args=("askByte", 0x10, 42)),
                       threading.Thread(target=ask, args=("askWord", 0x12, 4660))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert failures == []
            assert link.sentCount == 2 * calls
    frames = record.read_text().splitlines()
    assert len(frames) == 2 * calls
    whole = {slip(b"\x01\x10").hex(" "), slip(b"\x01\x12").hex(" ")}
    assert set(frames) == whole


def test_close_from_another_thread_waits_for_the_call(silent):
    results = []

    def read():
        results.append(silent.readData(0.5))

    reader = threading.Thread(target=read)
    reader.start()
    if not wait_until_blocked(reader):
        time.sleep(0.2)  # cannot see it: give the thread time to get there
    silent.close()  # returns once readData is done
    # readData's result reaches the list once its thread runs Python again,
    # which under PyPy is often after close() has returned here.
    reader.join()
    assert results == [None]  # the call ran out its time: close did not cut it short
    assert silent.closed


# ------------------------------------------------------------------- signals

@pytest.fixture
def alarm_storm():
    """SIGALRM every 2 ms with a Python handler, while the test runs."""
    seen = []
    previous = signal.signal(signal.SIGALRM, lambda *_: seen.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    yield seen
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def test_signals_during_a_wait_do_not_fail_the_call(peer, alarm_storm):
    with pytavik.RS485(peer.path, 115, timeout=GENEROUS) as link:
        peer.answer(data_reply(b"\x34\x12"), delay_ms=100)
        assert link.askWord(1, 0x12) == 0x1234
        peer.request()
        peer.answer(None)
        with pytest.raises(pytavik.ErrSignal, match="DSC"):
            link.askWord(1, 0x12)
        peer.request()
    assert alarm_storm, "no signal arrived"


@pytest.mark.parametrize("line", list(LINES))
def test_a_signal_handler_interrupts_read_data(line):
    """A handler that raises ends a long readData soon, not at its timeout."""
    t = Terminal()

    def interrupt(*_):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with contextlib.ExitStack() as stack:
            quiet = {"devices": [{"address": 1, "commands": {"s": {"id": 1, "kind": "ask_byte", "value": 1}}}]}
            path = stack.enter_context(running(quiet, **LINES[line])) if LINES[line] else t.path
            link = stack.enter_context(pytavik.RS485(path, 115))
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                link.readData(5.0)
            assert time.monotonic() - start < 4.0
            assert link.readData() is None  # and the object goes on
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        t.close()


CTRL_C = textwrap.dedent("""\
    import os, sys, time, pytavik
    master, slave = os.openpty()
    link = pytavik.RS485(os.ttyname(slave), 115)
    print("waiting", flush=True)
    start = time.monotonic()
    try:
        link.readData(5.0)
        print("timed out")
    except KeyboardInterrupt:
        print("interrupted after %.3f" % (time.monotonic() - start))
""")


def test_ctrl_c_in_read_data():
    # A test run started in the background ignores SIGINT, and so would the child.
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C], stdout=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert proc.stdout.readline() == "waiting\n"
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        out = proc.stdout.read()
    finally:
        proc.wait(timeout=30)
    assert out.startswith("interrupted after "), out
    assert float(out.split()[-1]) < 4.0


# ------------------------------------------------------------- late replies

def test_a_late_reply_never_answers_the_next_request(peer):
    """A device answering after the window has closed: that call fails with
    DSC, and its answer is dropped rather than taken for the next one's.
    With the default 10 ms window that is a device 15 ms late; here the
    window is 200 ms and the device 300 ms late, the same case scaled up
    beyond a busy machine's scheduling delays."""
    link = pytavik.RS485(peer.path, 115, timeout=0.2)
    try:
        peer.answer(data_reply(b"\x10"), delay_ms=300)
        with pytest.raises(pytavik.ErrSignal, match="DSC"):
            link.askByte(1, 0x10)
        # At once, while the late answer is on its way.
        peer.answer(data_reply(b"\x11"))
        assert link.askByte(1, 0x11) == 0x11
        assert link.trace == "-> 01 11 <- 11 "
        assert peer.request() == slip(b"\x01\x10")
        assert peer.request() == slip(b"\x01\x11")
    finally:
        link.close()
