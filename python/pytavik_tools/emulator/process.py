"""The emulator as a child process, for scripts and tests.

:func:`running` starts ``python -m pytavik_tools emulate`` (the server of
:mod:`.server`) in a child process and yields the terminal's path::

    with running({"devices": [...]}) as path:
        ...open path, talk to the devices...

:class:`Emulator` is the same as an object with ``start()`` and ``stop()``,
and ``unplug()`` and ``plug()`` to pull its adapter out and plug it back.
"""

from __future__ import annotations

import contextlib
import json
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time
from typing import Any, BinaryIO, Dict, Iterator, Optional, Tuple, Union


class EmulatorError(RuntimeError):
    """The emulator process failed to start or ended with an error."""


def _package_parent() -> str:
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Emulator:
    """The emulator as a child process (``python -m pytavik_tools emulate``).

    ``config`` is None (the default bus), a path, or a dict that is written to
    a temporary file; ``python`` picks the interpreter (default: this one).
    ``start()`` returns the terminal path; ``stop()`` sends
    SIGTERM, waits (killing after ``stop_timeout``) and raises
    :class:`EmulatorError` if the process did not exit with status 0.
    The child also stops by itself when this process dies (it watches a
    pipe whose write end only this process holds), or when this object is
    collected without ``stop()``: an emulator is never orphaned.

    ``unplug()`` pulls the adapter out, as a USB adapter is: the terminal is
    closed (a program that has it open sees its device vanish) and the
    ``link`` removed.  ``plug()`` plugs it back: a new terminal, ``link``
    pointing to it; ``path`` is the new terminal's.  Each returns once the
    emulator has done it.
    """

    def __init__(self, config: Union[None, str, os.PathLike[str], Dict[str, Any]] = None, *,
                 link: Optional[str] = None, record: Optional[str] = None,
                 verbose: bool = False, startup_timeout: float = 60.0,
                 stop_timeout: float = 30.0, python: Optional[str] = None,
                 tap: Optional[str] = None,
                 tcp: Optional[str] = None, rfc2217: bool = False, telnet_noise: bool = False):
        self.config = config
        self.tap = tap
        self.tcp = tcp
        self.rfc2217 = rfc2217
        self.telnet_noise = telnet_noise
        self.python = python or sys.executable
        self.link = link
        self.record = record
        self.verbose = verbose
        self.startup_timeout = startup_timeout
        self.stop_timeout = stop_timeout
        self.proc: Optional[subprocess.Popen[bytes]] = None
        self.path: Optional[str] = None
        self._stderr: Optional[BinaryIO] = None
        self._lifeline: Optional[BinaryIO] = None
        self._output = b""   # read from the child's stdout, not yet a whole line
        # The child's output and its lifeline, which stop() releases (no
        # reference back to this object: dropped, it closes the lifeline).
        self._resources = contextlib.ExitStack()

    @property
    def pid(self) -> Optional[int]:
        return self.proc.pid if self.proc else None

    def stderr_text(self) -> str:
        if self._stderr is None or self._stderr.closed:
            return ""
        self._stderr.seek(0)
        return self._stderr.read().decode("utf-8", "replace")

    def _fail(self, what: str) -> EmulatorError:
        err = self.stderr_text().strip()
        return EmulatorError(what + (":\n" + err if err else ""))

    def start(self) -> str:
        # The configuration's directory goes once the child has reported its
        # terminal (it has read the file by then): nothing is left to clean up
        # should this process die without stopping it.
        with tempfile.TemporaryDirectory(prefix="pytavik-emu-") as tmpdir, \
                contextlib.ExitStack() as opened:
            self._spawn(tmpdir, opened)
            try:
                self.path = self._read_line("report its terminal")
            except BaseException:
                self._terminate()
                raise
            self._resources.enter_context(opened.pop_all())
        return self.path

    def _spawn(self, tmpdir: str, opened: contextlib.ExitStack) -> None:
        """Start the child; what it needs until it stops goes on ``opened``."""
        args = [self.python, "-m", "pytavik_tools", "emulate"]
        if isinstance(self.config, dict):
            cfg = os.path.join(tmpdir, "bus.json")
            with open(cfg, "w", encoding="utf-8") as f:
                json.dump(self.config, f, indent=1)
            args += ["--config", cfg]
        elif self.config is not None:
            args += ["--config", os.fspath(self.config)]
        if self.link is not None:
            args += ["--link", os.fspath(self.link)]
        if self.record is not None:
            args += ["--record", os.fspath(self.record)]
        if self.tap is not None:
            args += ["--tap", os.fspath(self.tap)]
        if self.verbose:
            args.append("--verbose")
        if self.tcp is not None:
            args += ["--tcp", self.tcp]
        if self.rfc2217:
            args.append("--rfc2217")
        if self.telnet_noise:
            args.append("--telnet-noise")
        env = dict(os.environ)
        parent = _package_parent()
        env["PYTHONPATH"] = parent + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        self._stderr = opened.enter_context(tempfile.TemporaryFile(dir=tmpdir))
        # The lifeline: the child watches the read end; this process holds the
        # only write end (os.pipe's ends are not passed on to the programs it
        # starts), so the child sees end of file, and stops, when it dies.
        r, w = os.pipe()
        try:
            self._lifeline = opened.enter_context(os.fdopen(w, "wb", buffering=0))
            self.proc = subprocess.Popen(args + ["--lifeline", str(r)], pass_fds=[r],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=self._stderr, env=env)
        finally:
            os.close(r)
        assert self.proc.stdout is not None
        opened.enter_context(self.proc.stdout)
        self._output = b""

    def _read_line(self, what: str) -> str:
        """The child's next line of stdout, within startup_timeout."""
        assert self.proc is not None and self.proc.stdout is not None
        out = self.proc.stdout
        deadline = time.monotonic() + self.startup_timeout
        # A selector, not select.select(): this process may hold more than
        # FD_SETSIZE descriptors.
        with selectors.DefaultSelector() as selector:
            selector.register(out, selectors.EVENT_READ)
            while b"\n" not in self._output:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise self._fail("emulator did not %s within %.1f s" % (what, self.startup_timeout))
                if not selector.select(left):
                    continue
                chunk = os.read(out.fileno(), 256)
                if not chunk:
                    status = self.proc.wait(timeout=self.stop_timeout)
                    raise self._fail("emulator exited with status %s before it could %s" % (status, what))
                self._output += chunk
        line, _, self._output = self._output.partition(b"\n")
        return line.decode("utf-8", "replace").strip()

    def _ask(self, sig: int, what: str) -> str:
        if self.proc is None or self.proc.poll() is not None:
            raise EmulatorError("emulator is not running: cannot %s" % what)
        self.proc.send_signal(sig)
        return self._read_line(what)

    def unplug(self) -> None:
        """Pull the adapter out (see the class); returns once it is out."""
        line = self._ask(signal.SIGUSR1, "unplug")
        if line != "unplugged":
            raise self._fail("emulator answered %r to unplug" % line)

    def plug(self) -> str:
        """Plug the adapter back in (see the class); the new terminal's path."""
        self.path = self._ask(signal.SIGUSR2, "plug in")
        return self.path

    def replug(self) -> str:
        """Pull the adapter out and plug it back; the new terminal's path."""
        self.unplug()
        return self.plug()

    def poll(self) -> Optional[int]:
        """The exit status if the process has ended, else None."""
        return self.proc.poll() if self.proc else None

    def _terminate(self) -> Tuple[Optional[int], bool]:
        """Stop the child; returns (status, exited on its own before)."""
        proc = self.proc
        if proc is None:
            return None, False
        status = proc.poll()
        if status is not None:
            return status, True
        try:
            proc.send_signal(signal.SIGTERM)
            status = proc.wait(timeout=self.stop_timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
            raise self._fail("emulator did not stop within %.1f s after SIGTERM and was killed"
                             % self.stop_timeout) from None
        return status, False

    def stop(self) -> int:
        """Stop the emulator; raises EmulatorError unless it exits with status 0."""
        try:
            status, on_its_own = self._terminate()
            if status:
                how = "exited on its own" if on_its_own else "exited after SIGTERM"
                raise self._fail("emulator %s with status %d" % (how, status))
            return status or 0
        finally:
            self._resources.close()

    def __enter__(self) -> "Emulator":
        self.start()
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is None:
            self.stop()
        else:
            with contextlib.suppress(Exception):
                self.stop()


@contextlib.contextmanager
def running(config: Union[None, str, os.PathLike[str], Dict[str, Any]] = None, *,
            link: Optional[str] = None, record: Optional[str] = None,
            verbose: bool = False, startup_timeout: float = 60.0,
            stop_timeout: float = 30.0, python: Optional[str] = None,
            tap: Optional[str] = None, tcp: Optional[str] = None, rfc2217: bool = False,
            telnet_noise: bool = False) -> Iterator[str]:
    """Run the emulator in a child process for the ``with`` block; yield its terminal path.

    ``config``: None for the default bus, a file path, or a dict in the same
    format.  ``link``: also keep a symbolic link to the terminal at this path.
    ``record``: append each request frame received to this file, one hex
    line per frame.  ``tap``: also keep, linked at this path, a second
    terminal that carries a copy of all traffic (``emulate --tap``).
    ``python``: the interpreter that runs the emulator
    (default: this one).  ``tcp``: serve the bus on TCP at ``[HOST:]PORT``
    instead (port 0 picks a free one) and yield the URL that reaches it,
    ``socket://HOST:PORT``, or ``rfc2217://HOST:PORT`` with ``rfc2217``
    (``telnet_noise`` then puts a modem-state notification inside every
    reply).  On leaving the block the process is sent SIGTERM;
    :class:`EmulatorError` is raised if it could not start, or exited with a
    status other than 0.
    """
    emu = Emulator(config, link=link, record=record, verbose=verbose,
                   startup_timeout=startup_timeout, stop_timeout=stop_timeout, python=python, tap=tap,
                   tcp=tcp, rfc2217=rfc2217, telnet_noise=telnet_noise)
    with emu:
        assert emu.path is not None   # started
        yield emu.path
