"""A scripted device in its own process, for tests that need exact replies.

Run as ``python peer.py FD`` with the master side of a pseudo-terminal passed
as descriptor FD.  Each line on standard input queues the reply to one coming
request: hex bytes written at once when the request's END has arrived,
"+MS HEX" to write them MS milliseconds later, or "-" to stay silent.  In
general a reply is a list of tokens separated by blanks, run in order: hex
bytes are written, "+MS" waits MS milliseconds, "x" hangs up (the peer
closes its side and ends).  A request with no reply queued gets silence.

Two lines act at once instead of being queued: "!" drops the replies queued
so far, "!x" hangs up.

The peer prints "ready" when it listens, then one line per frame received
(once its reply is out): the frame in hex.  A request is a frame that passes
its CRC test; a broken frame (the rest of a request cut short, say) is
printed but gets no reply and uses none, and an END alone is no frame at all.
Queued replies are always taken in before a request, so a reply queued
before the call that sends the request is the one that answers it.
"""
import os
import select
import sys
import time

from frames import crc8, unslip


def is_request(frame):
    payload = unslip(frame)
    return len(payload) > 0 and crc8(payload) == 0


def write_all(fd, data):
    """Writes all of data; the master is non-blocking, and a burst larger than
    the terminal holds waits for the link to read."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            select.select([], [fd], [])


def play(fd, reply):
    """Runs one reply's tokens; False when it hung up."""
    for token in reply.split():
        if token == "-":
            continue
        if token == "x":
            return False
        if token.startswith("+"):
            time.sleep(float(token[1:]) / 1000)
        else:
            write_all(fd, bytes.fromhex(token))
    return True


class Commands:
    """The lines on standard input: the queued replies."""

    def __init__(self, fd):
        self.fd = fd
        os.set_blocking(fd, False)
        self.replies, self.partial = [], b""
        self.ended = False
        self.hang_up = False

    def take(self):
        """Takes in every line written so far."""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                return
            if not chunk:
                self.ended = True
                return
            *complete, self.partial = (self.partial + chunk).split(b"\n")
            for line in complete:
                line = line.strip().decode()
                if line == "!":
                    self.replies.clear()
                elif line == "!x":
                    self.hang_up = True
                else:
                    self.replies.append(line)

    def next_reply(self):
        return self.replies.pop(0) if self.replies else "-"


def serve(fd, commands):
    """Answers requests until standard input ends or a hang-up."""
    held = b""
    while True:
        select.select([fd, commands.fd], [], [])
        commands.take()
        if commands.hang_up or commands.ended:
            return
        try:
            held += os.read(fd, 4096)
        except BlockingIOError:
            continue
        # Whatever was queued before the request was sent is in by now.
        commands.take()
        while b"\xc0" in held:
            end = held.index(b"\xc0") + 1
            frame, held = held[:end], held[end:]
            if end == 1:
                continue
            going_on = play(fd, commands.next_reply() if is_request(frame) else "-")
            print(frame.hex(" "), flush=True)
            if not going_on:
                return


def main():
    fd = int(sys.argv[1])
    commands = Commands(sys.stdin.fileno())
    print("ready", flush=True)
    serve(fd, commands)
    os.close(fd)


if __name__ == "__main__":
    main()
