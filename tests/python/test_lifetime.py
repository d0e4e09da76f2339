"""An RS485 object's life: close and with, and what no Python code can do to
it (half-built objects, copies, dead buffers) short of an exception."""
import os
import subprocess
import sys
import termios
import textwrap

import pytest

import pytavik
from conftest import Terminal, collect, open_fds


def changed_settings(terminal):
    """Gives the terminal settings that the link must put back."""
    before = terminal.settings()
    before[0] |= termios.IXON | termios.IXOFF
    before[2] |= termios.CSTOPB | termios.CRTSCTS
    before[3] |= termios.ICANON | termios.ECHO
    before[4] = before[5] = termios.B9600
    termios.tcsetattr(terminal.slave, termios.TCSANOW, before)
    return terminal.settings()


def test_close_restores_and_frees_at_once(terminal):
    before = changed_settings(terminal)
    fds = open_fds()
    link = pytavik.RS485(terminal.path, 230)
    assert not link.closed
    assert terminal.settings() != before
    link.close()
    # Now, not when the object goes (which PyPy may do much later).
    assert link.closed
    assert terminal.settings() == before
    assert len(os.listdir("/proc/self/fd")) == fds
    link.close()  # a second close does nothing
    assert link.closed


@pytest.mark.parametrize("fail", [False, True], ids=["normally", "on-exception"])
def test_with_closes_on_exit(terminal, fail):
    before = changed_settings(terminal)
    fds = open_fds()

    class Boom(Exception):
        pass

    try:
        with pytavik.RS485(terminal.path, 115) as link:
            assert isinstance(link, pytavik.RS485) and not link.closed
            if fail:
                raise Boom
    except Boom:
        assert fail
    assert link.closed
    assert terminal.settings() == before
    assert len(os.listdir("/proc/self/fd")) == fds


CALLS = [
    ("askByte", lambda x: x.askByte(1, 2)),
    ("askWord", lambda x: x.askWord(1, 2)),
    ("askLong", lambda x: x.askLong(1, 2)),
    ("askData", lambda x: x.askData(1, 2)),
    ("askRaw", lambda x: x.askRaw(b"\x01\x02")),
    ("sendSimpleCommand", lambda x: x.sendSimpleCommand(1, 2)),
    ("sendByteCommand", lambda x: x.sendByteCommand(1, 2, 3)),
    ("sendWordCommand", lambda x: x.sendWordCommand(1, 2, 3)),
    ("sendData", lambda x: x.sendData(1, b"ab")),
    ("readData", lambda x: x.readData()),
    ("resetData", lambda x: x.resetData()),
    ("set timeout", lambda x: setattr(x, "timeout", 0.5)),
    ("set echo", lambda x: setattr(x, "echo", True)),
    ("set lowLatency", lambda x: setattr(x, "lowLatency", False)),
    ("set exclusive", lambda x: setattr(x, "exclusive", True)),
    ("with", lambda x: x.__enter__()),
]


@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_calls_after_close_raise(terminal, name, call):
    link = pytavik.RS485(terminal.path, 115)
    link.close()
    with pytest.raises(pytavik.ErrFatal, match="^Port is closed$") as info:
        call(link)
    assert info.value.filename == terminal.path


def test_what_was_kept_stays_readable_after_close(peer):
    link = pytavik.RS485(peer.path, 115, timeout=0.25, echo=False)
    peer.answer(None)
    with pytest.raises(pytavik.ErrSignal):
        link.askByte(1, 2)
    peer.request()
    link.close()
    assert (link.trace, link.sentCount, link.failCount) == ("-> 01 02 <- DSC ", 1, 1)
    assert (link.timeout, link.echo, link.lowLatency, link.exclusive) == (0.25, False, False, False)


def test_dropping_the_object_closes_it(terminal):
    before = changed_settings(terminal)
    fds = open_fds()
    link = pytavik.RS485(terminal.path, 115)
    del link
    collect()
    assert terminal.settings() == before
    assert open_fds() == fds


def test_hung_up_stream_raises_at_any_timeout():
    for timeout in (0, 0.5):
        t = Terminal()
        link = pytavik.RS485(t.path, 115)
        os.close(t.master)
        with pytest.raises(pytavik.ErrFatal, match="^Unexpected end of file$"):
            link.readData(timeout)
        link.close()
        t.close()


# ------------------------------------------------- nothing crashes the process

# Each case runs in a child interpreter, so that a crash shows as its exit
# status instead of ending the test run.
CRASH_CASES = {
    "method of an object never initialised": """
        x = pytavik.RS485.__new__(pytavik.RS485)
        for call in (lambda: x.askByte(1, 2), lambda: x.readData(), lambda: x.trace,
                     lambda: setattr(x, "timeout", 1.0), lambda: x.__enter__()):
            try:
                call()
            except pytavik.ErrFatal as e:
                print("ErrFatal", e)
        print(x.closed)
        x.close()
    """,
    "pickle and copy": """
        import copy, pickle
        for f in (pickle.dumps, copy.copy, copy.deepcopy, lambda o: pickle.dumps(o, protocol=0)):
            try:
                f(link)
            except TypeError as e:
                print("TypeError", e)
    """,
    "released memoryview": """
        view = memoryview(b"\\x01\\x02")
        view.release()
        for call in (lambda: link.askRaw(view), lambda: link.sendData(1, view),
                     lambda: link.askRaw(bytes=view), lambda: link.sendData(1, bytes=view)):
            try:
                call()
            except ValueError as e:
                print("ValueError", e)
    """,
    "new attributes": """
        try:
            link.colour = "red"
        except AttributeError as e:
            print("AttributeError", e)
        link.timeout = 0.25
        print(link.timeout)
        try:
            link.sentCount = 3
        except AttributeError:
            print("AttributeError read-only")
    """,
    "module face": """
        print(pytavik.__doc__)
        print(sorted(n for n in dir(pytavik) if not n.startswith("__")))
    """,
}

EXPECTED = {
    "method of an object never initialised":
        ["ErrFatal Port is not open: the RS485 object was never initialised"] * 5 + ["True"],
    "pickle and copy": ["TypeError cannot pickle 'pytavik.RS485' object",
                        "TypeError cannot copy 'pytavik.RS485' object",
                        "TypeError cannot copy 'pytavik.RS485' object",
                        "TypeError cannot pickle 'pytavik.RS485' object"],
    "released memoryview": ["ValueError operation forbidden on released memoryview object"] * 4,
    "new attributes": ["AttributeError 'pytavik.RS485' object has no attribute 'colour'", "0.25",
                       "AttributeError read-only"],
    "module face": ["None", "['ErrDisconnected', 'ErrDriver', 'ErrFatal', 'ErrSignal', 'RS485', 'RS485Mode', 'signals']"],
}


@pytest.mark.parametrize("case", list(CRASH_CASES))
def test_no_crash_from_python(case):
    script = "import os, pytavik\n" \
             "master, slave = os.openpty()\n" \
             "link = pytavik.RS485(os.ttyname(slave), 115)\n" + textwrap.dedent(CRASH_CASES[case])
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, "exit status %d: %s" % (proc.returncode, proc.stderr)
    assert proc.stdout.splitlines() == EXPECTED[case]


# ------------------------------------------------------- repr and the end

def test_repr_names_port_rate_window_and_state(terminal):
    link = pytavik.RS485(terminal.path, 115)
    assert repr(link) == "<pytavik.RS485 %r 115200 bit/s timeout=0.010 open>" % terminal.path
    link.timeout = 0.25
    link.close()
    assert repr(link) == "<pytavik.RS485 %r 115200 bit/s timeout=0.250 closed>" % terminal.path
    with pytavik.RS485(os.fsencode(terminal.path), 921, timeout=0.0005) as link:
        assert repr(link) == "<pytavik.RS485 %r 921600 bit/s timeout=0.0005 open>" % terminal.path
    assert repr(pytavik.RS485.__new__(pytavik.RS485)) == "<pytavik.RS485 never initialised>"


# How the object is left to the end of the interpreter: nothing closes it.
AT_EXIT = {
    "in a global": "link = pytavik.RS485(path, 115)",
    "in a cycle": "cycle = [pytavik.RS485(path, 115)]; cycle.append(cycle); del cycle",
    # a call in progress on another thread is left alone, and the end never waits for it
    "mid-call on a daemon thread": """
        link = pytavik.RS485(path, 115)
        thread = threading.Thread(target=link.readData, args=(600.0,), daemon=True)
        thread.start()
        time.sleep(0.2)
    """,
}


@pytest.mark.parametrize("case", list(AT_EXIT))
def test_open_objects_are_closed_at_exit(terminal, case):
    before = changed_settings(terminal)
    script = "import sys, threading, time, pytavik\npath = sys.argv[1]\n" + textwrap.dedent(AT_EXIT[case])
    # The thread's end at the interpreter's end came at varying moments, and
    # crashed the process at some of them: a few tries.
    for _ in range(5 if case.startswith("mid-call") else 1):
        proc = subprocess.run([sys.executable, "-c", script, terminal.path], capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 0, proc.stderr
    if case.startswith("mid-call"):
        return  # its settings are the interpreter's to leave
    assert terminal.settings() == before
