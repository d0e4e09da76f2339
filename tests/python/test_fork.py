"""fork() with an open RS485 object: the child's copy is closed without
touching the line, any use of it in the child raises ErrFatal, and nothing
the child does reaches the parent's port or its claim.

Each child reports through a pipe and always ends with os._exit; the parent
waits for it with a generous bound and kills it past that (a child that
blocks fails the test, never the run)."""
import os
import signal
import threading
import time

import pytest

import pytavik
from conftest import ScriptedPeer, Terminal, collect, data_reply, wait_until_blocked

REPLY = data_reply(b"\x34\x12", header=b"\x01\x10")


def in_child(body):
    """Forks; the child runs body() and writes what it returns (a list of
    lines) to the parent, then ends.  Returns the child's pid and a function
    that reads its lines and waits for it (at most 60 s)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child
        status = 0
        try:
            os.close(read_end)
            lines = body()
            os.write(write_end, "".join(line + "\n" for line in lines).encode())
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            os.write(write_end, ("child failed: %r\n" % e).encode())
            status = 1
        finally:
            os._exit(status)
    os.close(write_end)

    def finish():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            pytest.fail("the child blocked")
        with os.fdopen(read_end) as f:
            return f.read().splitlines()

    return pid, finish


def uses(link):
    """What each use of an inherited object gives in the child."""
    out = []
    for name, use in [("askWord", lambda: link.askWord(1, 0x10)), ("readData", lambda: link.readData(0)),
                      ("timeout", lambda: link.timeout), ("trace", lambda: link.trace),
                      ("set timeout", lambda: setattr(link, "timeout", 0.5)), ("with", lambda: link.__enter__())]:
        try:
            use()
            out.append("%s: no error" % name)
        except pytavik.ErrFatal as e:
            ok = "belongs to the parent process" in str(e) and e.filename == link_path(link)
            out.append("%s: %s" % (name, "ErrFatal" if ok else "wrong ErrFatal %s" % e))
    out.append("closed: %s" % link.closed)
    out.append(repr(link))
    return out


def link_path(link):
    return repr(link).split("'")[1]


def expected_uses(path):
    return (["%s: ErrFatal" % n for n in ("askWord", "readData", "timeout", "trace", "set timeout", "with")]
            + ["closed: True", "<pytavik.RS485 %r 115200 bit/s timeout=0.500 closed>" % path])


@pytest.mark.parametrize("ending", ["close", "drop"])
def test_child_ending_its_copy_leaves_the_parent_as_it_was(ending):
    peer = ScriptedPeer()
    try:
        # Only the list holds the object, so that the child can drop it.
        held = [pytavik.RS485(peer.path, 115, timeout=0.5, exclusive=True)]
        raw = peer.terminal.settings()

        def child():
            lines = uses(held[0])
            if ending == "close":
                held[0].close()
                held[0].close()
            else:
                held.clear()
                collect()
            return lines

        _, finish = in_child(child)
        assert finish() == expected_uses(peer.path)
        # The parent's port: still raw, still claimed, still answering.
        assert peer.terminal.settings() == raw
        with pytest.raises(pytavik.ErrFatal, match="in use"):
            pytavik.RS485(peer.path, 115, exclusive=True)
        link = held[0]
        peer.answer(REPLY)
        assert link.askWord(1, 0x10) == 0x1234
        assert not link.closed
        link.close()
    finally:
        peer.close()


def test_child_forked_mid_call_never_blocks():
    terminal = Terminal()
    try:
        link = pytavik.RS485(terminal.path, 115, timeout=0.5)
        thread = threading.Thread(target=link.readData, args=(3.0,))
        thread.start()
        try:
            assert wait_until_blocked(thread)
            _, finish = in_child(lambda: uses(link) + (link.close() or ["closed it"]))
            assert finish() == expected_uses(terminal.path) + ["closed it"]
        finally:
            thread.join()
        # The parent's object went on as before.
        assert link.readData(0) is None and not link.closed
        link.close()
    finally:
        terminal.close()


def test_the_claim_goes_with_the_parents_close():
    terminal = Terminal()
    try:
        link = pytavik.RS485(terminal.path, 115, exclusive=True)
        go_on_read, go_on_write = os.pipe()
        # A child that never touches the object and outlives the close.
        pid, finish = in_child(lambda: [os.read(go_on_read, 1).decode()])
        try:
            link.close()
            other = pytavik.RS485(terminal.path, 115, exclusive=True)
            other.close()
        finally:
            os.write(go_on_write, b"x")
            assert finish() == ["x"]
            os.close(go_on_read)
            os.close(go_on_write)
    finally:
        terminal.close()
