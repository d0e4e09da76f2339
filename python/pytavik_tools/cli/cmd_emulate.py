"""``pytavik emulate``: serve an emulated bus on a pseudo-terminal until stopped.

The process prints the terminal's path on the first line of stdout (and
nothing else there but the answers to SIGUSR1 and SIGUSR2 below), the
devices it serves, "Ctrl-C to stop" and a command to try on stderr, and
answers requests as the configured devices would (:mod:`..emulator.server`), until
SIGINT, SIGTERM or SIGHUP, or until its ``--lifeline`` pipe reaches end of
file.  SIGUSR1 pulls the adapter out (the terminal is closed, the host's
descriptor hangs up, ``--link`` is removed) and prints "unplugged"; SIGUSR2
plugs it back (a new terminal, ``--link`` pointing to it) and prints the new
path.  The devices take their signal codes from ``pytavik.signals``.
"""

from __future__ import annotations

import argparse
import gc
import os
import signal
import sys
import textwrap
from typing import List, Optional

DESCRIPTION = ("Open a pseudo-terminal, print its path on the first line of stdout and answer "
               "requests as the configured devices would, until SIGINT or SIGTERM. Standard error "
               "tells the devices served and a command to try. SIGUSR1 pulls the adapter out: the "
               "terminal is closed (a program using it sees its device vanish), the --link is "
               "removed and a line \"unplugged\" is printed; SIGUSR2 plugs it back: a new terminal "
               "comes up behind the same --link and its path is printed.")

PROG = "pytavik emulate"


def _error(message: object) -> None:
    print("%s: error: %s" % (PROG, " ".join(str(message).split("\n"))), file=sys.stderr)


def arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--config", metavar="FILE",
                   help="bus description (JSON with # or // comment lines); default: the sample bus")
    p.add_argument("--link", metavar="PATH",
                   help="keep a symbolic link to the terminal at PATH while running")
    p.add_argument("--tap", metavar="PATH",
                   help="also open a second terminal, linked at PATH, that carries a copy of all "
                        "traffic in both directions, as a second adapter on the bus hears it "
                        "(for pytavik monitor --port PATH)")
    p.add_argument("--record", metavar="FILE",
                   help="append every request frame received to FILE, one hex line per frame")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="log every request and its answer on stderr")
    p.add_argument("--tcp", metavar="[HOST:]PORT",
                   help="serve the bus on TCP instead, as a serial device server does (HOST "
                        "defaults to 127.0.0.1; PORT 0 picks a free one): the first line of stdout "
                        "is then the URL that reaches it, socket://HOST:PORT")
    p.add_argument("--rfc2217", action="store_true",
                   help="with --tcp: speak Telnet with the COM-PORT-OPTION (RFC 2217), setting the "
                        "terminal's speed to the rate a client asks for; the URL is rfc2217://HOST:PORT")
    p.add_argument("--telnet-noise", action="store_true",
                   help="with --rfc2217: put a modem-state notification in the middle of every "
                        "reply, as some servers send them unasked")
    p.add_argument("--detach", action="store_true",
                   help="run in the background: return once the terminal (and --link) is there, "
                        "printing the emulator's process id on stdout (kill PID stops it); its "
                        "own output goes nowhere")
    p.add_argument("--detached", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--lifeline", metavar="FD", type=_descriptor,
                   help="stop when descriptor FD, an inherited pipe's read end, reaches end of file, "
                        "that is when every process holding its write end has gone (running() "
                        "passes one, so that the emulator ends with the process that started it)")


def _descriptor(text: str) -> int:
    try:
        fd = int(text, 10)
    except ValueError:
        fd = -1
    if fd < 0:
        raise argparse.ArgumentTypeError("%r is not a file descriptor number" % text)
    return fd


def _steady_interpreter() -> None:
    """Under PyPy, switch the JIT off for the emulator.

    While it warms up, the JIT pauses the loop for several milliseconds at a
    time, long enough to miss the host's 10 ms reply window; interpreted, the
    loop answers within a fraction of a millisecond every time.
    """
    try:
        import pypyjit  # type: ignore
    except ImportError:
        return
    pypyjit.set_param("off")


def _settle_heap() -> None:
    """Collect start-up garbage before serving.

    Otherwise the first collection during service has to move everything
    that start-up allocated (under PyPy a pause of over 10 ms, longer than
    the host waits for a reply).
    """
    gc.collect()
    if hasattr(gc, "freeze"):
        gc.freeze()


ASK = {"ask_byte": "ask byte", "ask_word": "ask word", "ask_long": "ask long", "ask_data": "ask data"}


def describe(bus, path: str) -> str:  # type: ignore[no-untyped-def]
    """What the emulator serves, for stderr: the devices, the path, how to
    stop, and a command to try."""
    from ..emulator import config

    plural = "" if len(bus.devices) == 1 else "s"
    lines = ["pytavik emulate: %d device%s on %s (Ctrl-C to stop)" % (len(bus.devices), plural, path)]
    try_it = "pytavik scan --port %s" % path
    for dev in bus.devices:
        parts = ["%s 0x%02x %s" % (c.kind.name, c.id, c.name) for c in sorted(dev.commands.values(),
                                                                              key=lambda c: c.id)]
        if dev.data is not None:
            parts.append("sendData blocks")
        if dev.stream is not None:
            parts.append("a stream of tag %d" % dev.stream.tag)
        # An entry is never cut across lines: its blanks hold until the text is filled.
        text = "address %d, %s: %s" % (dev.address, dev.name,
                                       ", ".join(p.replace(" ", "\0") for p in parts) or "no commands")
        lines.append(textwrap.fill(text, 78, initial_indent="  ", subsequent_indent="      ")
                     .replace("\0", " "))
        if try_it.startswith("pytavik scan"):
            query = next((c for c in sorted(dev.commands.values(), key=lambda c: c.id)
                          if isinstance(c, config.Query)), None)
            if query is not None:
                try_it = "pytavik %s %d 0x%02x --port %s" % (ASK[query.kind.name], dev.address, query.id, path)
    lines.append("try: " + try_it)
    return "\n".join(lines)


def _options_hold(args: argparse.Namespace) -> bool:
    """Whether the options go together; if not, says why on stderr."""
    if args.lifeline is not None:
        try:
            os.fstat(args.lifeline)
        except OSError as e:
            _error("--lifeline %d: %s" % (args.lifeline, e.strerror))
            return False
    if (args.rfc2217 or args.telnet_noise) and args.tcp is None:
        _error("--rfc2217 and --telnet-noise need --tcp")
        return False
    if args.telnet_noise and not args.rfc2217:
        _error("--telnet-noise needs --rfc2217")
        return False
    return True


# How long a detached emulator may take to come up, on a busy machine.
DETACH_WAIT = 60.0


def _child_arguments(args: argparse.Namespace) -> List[str]:
    """The command line of the emulator that --detach starts."""
    argv = ["--detached"]
    for option in ("config", "link", "tap", "record", "tcp"):
        if getattr(args, option) is not None:
            argv += ["--" + option, str(getattr(args, option))]
    for flag in ("verbose", "rfc2217", "telnet_noise"):
        if getattr(args, flag):
            argv.append("--" + flag.replace("_", "-"))
    return argv


def _read_until(fd: int, deadline: float, line: bool) -> Optional[bytes]:
    """What fd gives until its first line (line) or its end; None past the deadline."""
    import select
    import time

    got = b""
    while not (line and b"\n" in got):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        piece = os.read(fd, 4096)
        if not piece:
            break
        got += piece
    return got


def _detach(args: argparse.Namespace) -> int:
    """Start the emulator in a session of its own and return once it serves:
    its process id on stdout, what it serves on stderr."""
    import subprocess
    import time

    child = subprocess.Popen([sys.executable, "-m", "pytavik_tools", "emulate"] + _child_arguments(args),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
    assert child.stdout is not None and child.stderr is not None
    with child.stdout, child.stderr:
        deadline = time.monotonic() + DETACH_WAIT
        path = _read_until(child.stdout.fileno(), deadline, line=True)
        # Once it serves, it lets go of both pipes: its stderr ends after
        # what it serves.
        told = _read_until(child.stderr.fileno(), deadline, line=False) if path is not None else None
        if path is None or told is None:
            child.kill()
            child.wait()
            _error("the emulator did not come up within %g s" % DETACH_WAIT)
            return 1
        text = told.decode(errors="replace")
        if not path.endswith(b"\n"):   # it ended before it served: its message says why
            sys.stderr.write(text)
            return child.wait() or 1
    print(child.pid, flush=True)
    sys.stderr.write(text.replace("(Ctrl-C to stop)", "(in the background: kill %d stops it)" % child.pid))
    sys.stderr.flush()
    return 0


def _let_go_of_output() -> None:
    """Point stdout and stderr at the null device (a detached emulator's
    starter has read what it needed from them)."""
    sys.stdout.flush()
    sys.stderr.flush()
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        os.dup2(null, 2)
    finally:
        os.close(null)


def run(args: argparse.Namespace) -> int:
    from ..emulator import config, server as _server

    if args.detach:
        if args.lifeline is not None:
            _error("--detach and --lifeline exclude each other")
            return 2
        return _detach(args)
    _steady_interpreter()
    try:
        bus = config.load(args.config)
    except config.ConfigError as e:
        _error(e)
        return 2

    def log(text: str) -> None:
        print("pytavik emulate: " + text, file=sys.stderr, flush=True)

    if not _options_hold(args):
        return 2
    front = None

    def announce(path: Optional[str]) -> None:
        if front is not None:
            # On TCP the URL stays; the front follows the terminal.
            path = front.plugged(path) if path else front.unplugged()
        try:
            print(path or "unplugged", flush=True)
        except OSError:
            pass

    server = _server.Server(bus, record=args.record, link=args.link, log=log if args.verbose else None,
                            lifeline=args.lifeline, tap=args.tap, announce=announce)
    stop_signals = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    for sig in stop_signals:
        signal.signal(sig, server.stop)
    signal.signal(signal.SIGUSR1, lambda *_: server.request_unplug())
    signal.signal(signal.SIGUSR2, lambda *_: server.request_plug())
    try:
        try:
            path = server.open()
            if args.tcp is not None:
                from ..emulator import tcp_front
                front = tcp_front.TcpFront(server, args.tcp, rfc2217=args.rfc2217,
                                         noise=args.telnet_noise, log=log if args.verbose else None)
                path = front.open()
        except ValueError as e:
            _error("--tcp %s" % e)
            return 2
        except OSError as e:
            _error("%s%s" % (e.strerror or e, ": " + e.filename if e.filename else ""))
            return 2
        signal.set_wakeup_fd(server.wakeup_fd())
        _settle_heap()
        try:
            print(path, flush=True)
        except BrokenPipeError:
            pass
        try:
            print(describe(bus, args.link or path), file=sys.stderr, flush=True)
        except OSError:
            pass
        if args.detached:
            _let_go_of_output()
        server.serve()
        if server.hung_up:
            log("hang-up fault: terminal closed, exiting")
        elif server.orphaned and args.verbose:
            log("the process that started the emulator has gone (lifeline closed), exiting")
        return 0
    finally:
        # Winding down (after a hang-up fault, say), a stop signal must not
        # kill the process halfway, not even once the interpreter has put the
        # default handlers back on its way out: keep them pending instead.
        signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals | {signal.SIGUSR1, signal.SIGUSR2})
        signal.set_wakeup_fd(-1)
        if front is not None:
            front.close()
        server.close()
