"""The emulated bus on TCP, as a serial device server offers a bus.

:class:`TcpFront` carries the bytes between one TCP client and the
emulator's pseudo-terminal, inside the emulator's own loop
(:meth:`.server.Server.watch`): raw, or as Telnet with the COM-PORT-OPTION
(RFC 2217) and BINARY both ways, where the rate the client sets becomes the
terminal's speed and is acknowledged, as ser2net does.  A new client takes
the place of the one before it; one that leaves more than
:data:`MAX_BACKLOG` bytes unread is dropped.  When the bus hangs up, the
connection is closed: the network's hang-up.
"""

from __future__ import annotations

import contextlib
import errno
import os
import socket
import termios
from selectors import EVENT_READ, EVENT_WRITE
from typing import TYPE_CHECKING, Any, Callable, Optional, Tuple

from ..rates import SPEEDS
from ..telnet import NOTIFY_MODEMSTATE, SERVER_OFFSET, TelnetServer, escape, subnegotiation

if TYPE_CHECKING:
    from .server import Server

# The rates a client may set, by the terminal speed that each sets.
_RATES = {speed: rate for rate, speed in SPEEDS.items()}

# Unsent bytes to a client, past which it is dropped: one that reads nothing
# (of the bus's output or of the Telnet answers its requests call for) must
# neither grow the emulator nor hold up the bus.
MAX_BACKLOG = 1 << 20


def _proc_address(sockaddr: Tuple[Any, ...], family: int) -> str:
    """A socket address as /proc/net/tcp and tcp6 write it."""
    packed = socket.inet_pton(family, sockaddr[0])
    words = (packed[i:i + 4] for i in range(0, len(packed), 4))
    return "".join("%08X" % int.from_bytes(w, "little") for w in words) + ":%04X" % sockaddr[1]


def parse_address(text: str) -> Tuple[str, int]:
    """``[HOST:]PORT`` (HOST may be ``[v6]``); HOST defaults to 127.0.0.1."""
    host, sep, port = text.rpartition(":")
    if not sep:
        host = ""
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    try:
        number = int(port, 10)
    except ValueError:
        number = -1
    if not 0 <= number <= 65535:
        raise ValueError("%r: the port must be a number from 0 to 65535" % text)
    return host or "127.0.0.1", number


class TcpFront:
    """One TCP client at a time in front of the emulator's terminal.

    ``noise`` (RFC 2217 only) puts a NOTIFY-MODEMSTATE subnegotiation in the
    middle of every piece of the bus's output, as servers send them unasked.
    """

    def __init__(self, server: Server, address: str, *, rfc2217: bool = False, noise: bool = False,
                 log: Optional[Callable[[str], None]] = None):
        self.server = server
        self.host, self.port = parse_address(address)
        self.rfc2217 = rfc2217
        self.noise = noise and rfc2217
        self.log = log
        self.listener: Optional[socket.socket] = None
        self.conn: Optional[socket.socket] = None
        self.line = -1
        self.telnet: Optional[TelnetServer] = None
        self._backlog = bytearray()
        self._client_socket: Optional[Tuple[str, str, str]] = None   # see unread
        self._resources = contextlib.ExitStack()   # what close() releases

    @property
    def url(self) -> str:
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d" % ("rfc2217" if self.rfc2217 else "socket", host, self.port)

    def open(self) -> str:
        """Listen; returns the URL that reaches the bus."""
        info = socket.getaddrinfo(self.host, self.port, type=socket.SOCK_STREAM,
                                  flags=socket.AI_PASSIVE)
        family, kind, proto, _, sockaddr = info[0]
        with contextlib.ExitStack() as opened:
            listener = opened.enter_context(socket.socket(family, kind, proto))
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(sockaddr)
            listener.listen(4)
            listener.setblocking(False)
            self.listener = listener
            opened.callback(setattr, self, "listener", None)
            self.port = listener.getsockname()[1]
            self.server.watch(listener.fileno(), EVENT_READ, self._accept)
            opened.callback(self.server.unwatch, listener.fileno())
            opened.callback(self._close_line)
            self._open_line(self.server.path)
            opened.callback(self._drop_client)
            self.server.unread_elsewhere = self.unread
            opened.callback(setattr, self.server, "unread_elsewhere", None)
            self._resources.enter_context(opened.pop_all())
        return self.url

    def _open_line(self, path: str) -> None:
        """Open the terminal at path, as a host opens it, and watch it."""
        self.line = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.server.watch(self.line, EVENT_READ, self._from_line)

    def _close_line(self) -> None:
        if self.line >= 0:
            self.server.unwatch(self.line)
            os.close(self.line)
            self.line = -1

    def unplugged(self) -> None:
        """The terminal has gone (the adapter pulled out): the client's
        connection closes, as a server's does, and new clients are closed at
        once until it is back."""
        self._drop_client()
        self._close_line()

    def plugged(self, path: str) -> str:
        """The terminal is back at path; returns the URL, which stays."""
        if self.line < 0:
            self._open_line(path)
        return self.url

    def unread(self) -> int:
        """Bytes of the bus's output that the client has not read yet: those
        still here, and those in its socket's receive queue where it is on
        this machine (read from /proc, as the emulator's tests run).  The
        server holds its stream frames back while there are any, so that a
        frame does not come in the same read as the reply before it, as on
        the terminal."""
        unread = len(self._backlog)
        if self._client_socket is not None:
            path, local, remote = self._client_socket
            try:
                with open(path) as f:
                    for line in f:
                        fields = line.split()
                        if len(fields) > 4 and fields[1] == local and fields[2] == remote:
                            unread += int(fields[4].split(":")[1], 16)
                            break
            except (OSError, ValueError):
                pass
        return unread

    def close(self) -> None:
        self._resources.close()

    # -- the client ---------------------------------------------------------

    def _accept(self, _events: int) -> None:
        if self.listener is None:
            return
        try:
            conn, peer = self.listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            if self.log:
                self.log("accept failed: %s" % e)
            return
        if self.line < 0:            # unplugged: no bus to serve
            conn.close()
            return
        if self.conn is not None:
            if self.log:
                self.log("a new client takes the place of the one before")
            self._drop_client()
        conn.setblocking(False)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = conn
        try:
            family = conn.family
            self._client_socket = ("/proc/net/tcp6" if family == socket.AF_INET6 else "/proc/net/tcp",
                                   _proc_address(peer, family), _proc_address(conn.getsockname(), family))
        except (OSError, ValueError):
            self._client_socket = None
        self._backlog = bytearray()
        if self.rfc2217:
            self.telnet = TelnetServer(self._set_rate, self._purge)
        if self.log:
            self.log("client %s connected" % (peer,))
        self.server.watch(conn.fileno(), EVENT_READ, self._from_client)

    def _drop_client(self) -> None:
        if self.conn is not None:
            self.server.unwatch(self.conn.fileno())
            self.conn.close()
            self.conn = None
            self._client_socket = None
            self.telnet = None
            self._backlog = bytearray()
            if self.line >= 0:
                self.server.watch(self.line, EVENT_READ, self._from_line)

    def _from_client(self, events: int) -> None:
        if self.conn is None:
            return
        try:
            data = self.conn.recv(4096)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            if self.log:
                self.log("client closed the connection")
            self._drop_client()
            return
        if self.telnet is not None:
            data = self.telnet.receive(data)
            if self.telnet.output:
                answers = bytes(self.telnet.output)
                del self.telnet.output[:]
                self._send(answers)
        if data:
            self._to_line(data)

    def _to_line(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.line, view)
            except InterruptedError:
                continue
            except BlockingIOError:
                # The terminal's buffer is full: the devices are not listening
                # (a client that floods requests and reads no reply).  What
                # does not fit is lost, as on a line; waiting here would stop
                # the loop that empties the buffer.
                if self.log:
                    self.log("the bus takes no more input: dropped %d byte(s) from the client" % len(view))
                return
            view = view[n:]

    # -- the bus -------------------------------------------------------------

    def _from_line(self, events: int) -> None:
        try:
            data = os.read(self.line, 4096)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            data = b""
        if not data:
            return
        if self.conn is None:
            return                       # no one listening: the bytes are lost, as on a line
        if self.telnet is not None:
            if self.noise and len(data) > 1:
                half = len(data) // 2
                data = escape(data[:half]) + subnegotiation(
                    NOTIFY_MODEMSTATE + SERVER_OFFSET, b"\x30") + escape(data[half:])
            else:
                data = escape(data)
        self._send(data)

    def _send(self, data: bytes) -> None:
        if self.conn is None:
            return
        if self._backlog:
            self._backlog += data
        else:
            try:
                n = self.conn.send(data)
            except (BlockingIOError, InterruptedError):
                n = 0
            except OSError:
                self._drop_client()
                return
            if n < len(data):
                self._backlog += data[n:]
        if len(self._backlog) > MAX_BACKLOG:
            if self.log:
                self.log("the client reads nothing: dropped it with %d byte(s) unsent" % len(self._backlog))
            self._drop_client()
            return
        self._watch_output()

    def _flush(self, events: int) -> None:
        if self.conn is None:
            return
        if events & EVENT_WRITE and self._backlog:
            try:
                n = self.conn.send(self._backlog)
            except (BlockingIOError, InterruptedError):
                n = 0
            except OSError:
                self._drop_client()
                return
            del self._backlog[:n]
        if events & EVENT_READ:
            self._from_client(events)
            if self.conn is None:
                return
        self._watch_output()

    def _watch_output(self) -> None:
        if self.conn is None:
            return
        fd = self.conn.fileno()
        if self._backlog:
            self.server.watch(fd, EVENT_READ | EVENT_WRITE, self._flush)
        else:
            self.server.watch(fd, EVENT_READ, self._from_client)

    # -- the port's settings --------------------------------------------------

    def _set_rate(self, rate: int) -> int:
        attrs = termios.tcgetattr(self.line)
        if rate in SPEEDS:
            attrs[4] = attrs[5] = SPEEDS[rate]
            termios.tcsetattr(self.line, termios.TCSANOW, attrs)
            if self.log:
                self.log("line rate set to %d bit/s" % rate)
            return rate
        return _RATES.get(attrs[5], 0)

    def _purge(self) -> None:
        termios.tcflush(self.line, termios.TCIFLUSH)
