"""``pytavik poll`` as a service: SIGHUP reads the points file again, and the
service manager hears how the run goes.

:func:`serve` runs a poller as :meth:`Poller.run` does, and besides:

- SIGHUP reads the points file again in the same process.  A file with
  problems changes nothing (one line on standard error says why); a good one
  goes to :meth:`Poller.reload`: buses whose port and options are the same
  keep their port open, and the readings go on into the same outputs.
- systemd's notify protocol, when ``$NOTIFY_SOCKET`` names a socket (a path,
  or an abstract name written with a leading ``@``): ``READY=1`` once every
  bus has tried its port (the outputs are set up before the poller starts),
  ``RELOADING=1`` and ``READY=1`` around a reload, ``WATCHDOG=1`` every half
  of ``$WATCHDOG_USEC`` while every worker keeps its schedule (a worker
  stuck in a read stops the pings, and systemd restarts the service), and
  ``STOPPING=1`` when the run ends.  One datagram each, never waited for.
"""

from __future__ import annotations

import os
import signal
import socket
import threading
import time
from typing import Any, Callable, List, Mapping, Optional

from .poller import Poller
from .points import PointsError, load
from .summary import Summary

TICK = 0.2   # seconds between two looks at the poller, the signals and the clock

Say = Callable[[str], None]


class Notifier:
    """systemd's notify protocol over ``$NOTIFY_SOCKET``, a Unix datagram socket.

    Does nothing when the variable is not set.  ``watchdog`` is how often to
    send ``WATCHDOG=1`` (half of ``$WATCHDOG_USEC``), or None when the
    service manager asks for no pings, or asks another process for them
    (``$WATCHDOG_PID``).  A message that cannot be sent is dropped: the
    first failure is kept in ``error``."""

    def __init__(self, environ: Optional[Mapping[str, str]] = None):
        env = os.environ if environ is None else environ
        address = env.get("NOTIFY_SOCKET", "")
        if address.startswith("@"):          # an abstract socket's name
            address = "\0" + address[1:]
        self.address: Optional[str] = address if address.startswith(("/", "\0")) and len(address) > 1 else None
        self.watchdog: Optional[float] = None
        usec, pid = env.get("WATCHDOG_USEC", ""), env.get("WATCHDOG_PID", "")
        if usec.isdigit() and int(usec) > 0 and (not pid or (pid.isdigit() and int(pid) == os.getpid())):
            self.watchdog = int(usec) / 2e6
        self.error: Optional[str] = None
        self._socket: Optional[socket.socket] = None

    @property
    def active(self) -> bool:
        return self.address is not None

    def send(self, *fields: str) -> bool:
        """Send ``FIELD=VALUE`` lines as one message; whether it went out."""
        if self.address is None:
            return False
        try:
            if self._socket is None:
                self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                self._socket.setblocking(False)    # a full queue drops a message, never holds the loop
            self._socket.sendto("\n".join(fields).encode("utf-8"), self.address)
            return True
        except (BlockingIOError, InterruptedError):
            return False     # the manager's queue is full: this message is dropped, the next may go
        except OSError as e:
            if self.error is None:
                self.error = "%s: %s" % (self.address.replace("\0", "@", 1), e.strerror or e)
            return False

    def close(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None


class _Hangup:
    """SIGHUP asks for a reload (in the main thread; a SIGHUP ignored, as
    under nohup, stays ignored)."""

    def __init__(self) -> None:
        self.asked = threading.Event()
        self._previous: Any = None
        self._installed = False

    def __enter__(self) -> "_Hangup":
        try:
            if signal.getsignal(signal.SIGHUP) != signal.SIG_IGN:
                self._previous = signal.signal(signal.SIGHUP, lambda signum, frame: self.asked.set())
                self._installed = True
        except ValueError:    # not the main thread: no reloads by signal
            pass
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._installed:
            signal.signal(signal.SIGHUP, self._previous)

    def take(self) -> bool:
        if self.asked.is_set():
            self.asked.clear()
            return True
        return False


def reload(poller: Poller, path: str, say: Say) -> bool:
    """Read the points file at ``path`` again into the running ``poller``;
    whether it was taken.  One line on ``say`` either way."""
    try:
        points = load(path)
    except PointsError as e:
        first = e.problems[0]
        more = len(e.problems) - 1
        say("reload: %s%s; still polling the points read before" % (
            first, " (and %d more problem%s)" % (more, "" if more == 1 else "s") if more else ""))
        return False
    changes = poller.reload(points)
    say("reloaded %s: %s" % (path, "; ".join(changes) if changes else "nothing changed"))
    return True


def _status(poller: Poller) -> str:
    return "STATUS=polling " + poller.points.describe()


def serve(poller: Poller, path: str, seconds: Optional[float] = None, *, say: Say,
          notifier: Optional[Notifier] = None) -> Summary:
    """Run ``poller`` until ``seconds`` have passed or it is stopped, as a
    service (see the module's text); then join it and return its summary
    (:meth:`Poller.join`'s errors propagate)."""
    notifier = notifier if notifier is not None else Notifier()
    told: List[str] = []

    def tell_failure() -> None:
        if notifier.error is not None and not told:
            told.append(notifier.error)
            say("cannot notify the service manager at %s" % notifier.error)

    with _Hangup() as hangup:
        poller.start()
        try:
            deadline = None if seconds is None else time.monotonic() + seconds
            ready = False
            ping = 0.0
            while not poller.stopping:
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    break
                if not ready and poller.ready(0):
                    ready = True
                    notifier.send("READY=1", _status(poller))
                if hangup.take():
                    notifier.send("RELOADING=1", "MONOTONIC_USEC=%d" % (time.monotonic_ns() // 1000))
                    reload(poller, path, say)
                    notifier.send("READY=1" if ready else "STATUS=reloaded", _status(poller))
                if notifier.watchdog is not None and now >= ping and poller.keeping_schedule():
                    notifier.send("WATCHDOG=1")
                    ping = now + notifier.watchdog
                tell_failure()
                step = TICK if notifier.watchdog is None else min(TICK, notifier.watchdog / 2)
                if deadline is not None:
                    step = min(step, deadline - now)
                # Short waits: signal handlers run between them on every interpreter.
                poller.wait(max(0.0, step))
        finally:
            notifier.send("STOPPING=1")
            poller.stop()
    try:
        return poller.join()
    finally:
        notifier.close()
