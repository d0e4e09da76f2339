"""Real parts for the tests: pseudo-terminals, a scripted device in its own
process, a line that never stops talking; and what this process holds: its
open descriptors, its threads' waits; a process's state."""
import gc
import os
import signal
import subprocess
import sys
import termios
import time


# The reply window of tests whose subject is not the window: an answer ends
# a call as soon as it comes, so only the calls that meet silence wait it
# out, and a device (or a chain of processes: a server, the emulator) that a
# loaded machine holds up for a while still answers within it.
GENEROUS = 2.0


def collect():
    """Destroys what was dropped: PyPy frees objects only on collection."""
    gc.collect()
    gc.collect()


def open_fds():
    """Descriptors this process has open, once dropped objects are gone."""
    collect()
    return len(os.listdir("/proc/self/fd"))


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command's name, the state
    ("Z": a zombie) first, then the parent's pid; OSError once it is gone."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rpartition(")")[2].split()


def realtime(pid):
    """Gives every thread of process pid a real-time priority (SCHED_FIFO),
    where this process may (root, or CAP_SYS_NICE): the device's side of a
    test (the emulator, a serial device server) then answers within its
    window however loaded the machine is, as a device on a bus does.  Their
    work is a few microseconds a request, so they take nothing from the rest.
    Returns whether it could."""
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            os.sched_setscheduler(int(tid), os.SCHED_FIFO, os.sched_param(1))
    except (OSError, AttributeError):
        return False
    return True


# System calls in which a thread waits on descriptors, by machine.
_WAITING_CALLS = {"x86_64": {7, 23, 270, 271}, "aarch64": {72, 73}}


def wait_until_blocked(thread, timeout=10.0):
    """Returns once thread (started) sits in a wait on descriptors (poll,
    select), as read from /proc; False where that cannot be read."""
    waiting = _WAITING_CALLS.get(os.uname().machine)
    path = "/proc/self/task/%d/syscall" % thread.native_id
    deadline = time.monotonic() + timeout
    while waiting and time.monotonic() < deadline:
        try:
            with open(path) as f:
                number = f.read().split()[0]
        except (OSError, IndexError):
            return False
        if number.isdigit() and int(number) in waiting:
            return True
        time.sleep(0.001)
    return False


class Terminal:
    """A pseudo-terminal whose terminal side a link can open by path.

    The test keeps its own descriptors on both sides for the whole test, so
    the terminal's settings can be read before, during and after a link.
    """

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def close_master(self):
        """Gives up the test's own master side: once nobody else holds it,
        the line hangs up."""
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.master = self.slave = -1


class ScriptedPeer:
    """A device in another process: each request gets the next queued reply
    (bytes, or None for silence), and every request frame is recorded.

    With can_hang_up the test gives up its own master side at once, so that
    the peer's hang-up (see hang_up, and "x" in answer_pieces) hangs up the
    line for the link."""

    def __init__(self, terminal=None, can_hang_up=False):
        self.terminal = terminal or Terminal()
        self.path = self.terminal.path
        os.set_blocking(self.terminal.master, False)
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(__file__), "peer.py"), str(self.terminal.master)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=[self.terminal.master], text=True)
        assert self.process.stdout.readline() == "ready\n"
        if can_hang_up:
            self.terminal.close_master()

    def _send(self, *lines):
        self.process.stdin.write("".join(line + "\n" for line in lines))
        self.process.stdin.flush()

    def answer(self, *replies, delay_ms=0):
        """Queues the replies to the coming requests, each written delay_ms
        after its request has arrived."""
        self._send(*("-" if reply is None else ("+%d " % delay_ms if delay_ms else "") + reply.hex()
                     for reply in replies))

    def answer_pieces(self, pieces):
        """Queues one reply written in pieces: bytes are written at once, a
        number waits that many milliseconds, "x" hangs up the line."""
        def token(piece):
            if isinstance(piece, (bytes, bytearray)):
                return bytes(piece).hex() or "+0"
            if piece == "x":
                return "x"
            return "+%g" % piece
        self._send(" ".join(token(p) for p in pieces) or "-")

    def clear(self):
        """Drops the replies queued and not used."""
        self._send("!")

    def hang_up(self):
        """Hangs up the line now (the peer closes its side and ends)."""
        self._send("!x")
        self.process.wait(timeout=60)

    def request(self):
        """The next request frame the peer received."""
        line = self.process.stdout.readline()
        assert line, "the peer has stopped"
        return bytes.fromhex(line)

    def requests_until(self, frame):
        """The frames received before the given one, which is taken too."""
        before = []
        while True:
            got = self.request()
            if got == frame:
                return before
            before.append(got)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        else:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        self.process.stdout.close()
        self.terminal.close()


BABBLE = """
import os, sys, time
fd, chunk, pause = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), float(sys.argv[3])
os.set_blocking(fd, True)
print("babbling", flush=True)
while True:
    os.write(fd, chunk)
    if pause:
        time.sleep(pause)
"""


class Babbler:
    """A process that writes chunk to the terminal's master side, pause
    seconds apart, until stopped: a line that never stops talking."""

    def __init__(self, terminal, chunk, pause=0.0):
        self.process = subprocess.Popen(
            [sys.executable, "-c", BABBLE, str(terminal.master), bytes(chunk).hex(), repr(pause)],
            stdout=subprocess.PIPE, pass_fds=[terminal.master], text=True)
        assert self.process.stdout.readline() == "babbling\n"

    def stop(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=60)
        self.process.stdout.close()
