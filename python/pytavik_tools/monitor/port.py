"""The port a watch listens on, and the events heard on it.

:class:`Port` opens a serial port receive-only, set raw at the rate and put
back as it was afterwards; :func:`batches` feeds what it hears to a
:class:`~.decoder.Decoder`; :func:`watch` does both for a path.
"""

from __future__ import annotations

import errno
import math
import os
import select
import termios
import time
from typing import Any, Callable, Iterable, Iterator, List, Optional

from .decoder import RATES, WINDOW, Decoder, Event, SignalTable


class PortError(OSError):
    """The port cannot be opened, set up or read."""


class Port:
    """A serial port opened receive-only: never written to, set raw at the
    rate and put back as it was on :meth:`close`.

    ``path`` may also name a pipe or another file that is no terminal: it is
    then read as it is.
    """

    def __init__(self, path: str, rate: int = 115):
        if rate not in RATES:
            # The link's own words, capital U included: callers match them.
            raise ValueError("--rate %d: Unsupported exchange rate" % rate)
        self.path = path
        self.fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        self.saved: Optional[List[Any]] = None
        try:
            if os.isatty(self.fd):
                self.saved = termios.tcgetattr(self.fd)
                # What came before the start is not ours to report; from the
                # moment the line is set up, every byte is.
                termios.tcflush(self.fd, termios.TCIFLUSH)
                termios.tcsetattr(self.fd, termios.TCSANOW, _raw(self.saved, RATES[rate]))
        except BaseException:
            self.close()
            raise

    def read(self) -> bytes:
        """What the port holds now (b"" if nothing); raises EOFError when the
        line is gone, :class:`PortError` when reading it fails."""
        try:
            data = os.read(self.fd, 65536)
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError as e:
            if e.errno == errno.EIO:   # the terminal has hung up
                raise EOFError(str(e)) from None
            raise PortError(e.errno, e.strerror, self.path) from None
        if not data:
            raise EOFError("end of file")
        return data

    def close(self) -> None:
        fd, self.fd = self.fd, -1
        if fd < 0:
            return
        try:
            if self.saved is not None:
                try:
                    termios.tcsetattr(fd, termios.TCSANOW, self.saved)
                except termios.error:
                    pass   # the line is gone: there is nothing left to restore
        finally:
            os.close(fd)

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _raw(saved: List[Any], speed: int) -> List[Any]:
    """Terminal settings for receiving only: raw, 8 bits, no flow control, reads never wait."""
    iflag, oflag, cflag, lflag, _ispeed, _ospeed, cc = saved
    iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
               | termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF)
    oflag &= ~termios.OPOST
    lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    cflag &= ~(termios.CSIZE | termios.PARENB | termios.CSTOPB)
    cflag |= termios.CS8 | termios.CLOCAL | termios.CREAD
    cc = list(cc)
    cc[termios.VMIN] = 0
    cc[termios.VTIME] = 0
    return [iflag, oflag, cflag, lflag, speed, speed, cc]


def batches(port: Port, decoder: Decoder, clock: Callable[[], float] = time.monotonic,
            idle: float = 0.1) -> Iterator[List[Event]]:
    """The events heard on ``port``, a list per read and one per silence of
    ``idle`` seconds or one that completes events (often empty), until the
    line is gone.  Time stamps come from ``clock`` at each read.  A port
    that fails raises :class:`PortError`; the events completed before it
    have been yielded."""
    poller = select.poll()
    poller.register(port.fd, select.POLLIN)
    poll = poller.poll
    read = port.read
    feed = decoder.feed
    while True:
        due = decoder.deadline()
        if due is None:
            timeout = idle
        else:
            timeout = max(0.0, due - clock()) + 0.0005
        events = poll(math.ceil(timeout * 1000.0))
        if not events:
            yield decoder.expire(clock())
            continue
        flags = events[0][1]
        if flags & select.POLLHUP and not flags & select.POLLIN:
            break   # hung up: the line is gone
        # Input, or an error: the read says which (or that the line is gone).
        try:
            data = read()
        except EOFError:
            break
        if data:
            yield feed(data, clock())
        elif not flags & select.POLLIN:
            raise PortError(errno.EIO, "the port reports an error", port.path)
    done = decoder.close(clock())
    if done:
        yield done


def watch(path: str, rate: int = 115, *, window: float = WINDOW,
          stream_tags: Optional[Iterable[int]] = None,
          signals: Optional[SignalTable] = None) -> Iterator[Event]:
    """The events heard on the port at ``path`` as they come, until the line
    is gone (or the caller stops).  The port is opened receive-only and set
    raw at ``rate`` (kbit/s: 115, 230, 460 or 921), and its settings are
    restored when the iteration ends.  Times count from the opening::

        for event in monitor.watch("/dev/ttyUSB1", 921):
            print(event.text())
    """
    start = time.monotonic()
    decoder = Decoder(window, stream_tags, signals, start=start)
    with Port(path, rate) as port:
        for batch in batches(port, decoder):
            yield from batch
