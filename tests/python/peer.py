"""A scripted device in its own process, for tests that need exact replies.

Run as ``python peer.py FD`` with the master side of a pseudo-terminal passed
as descriptor FD.  Each line on standard input queues the reply to one coming
request: hex bytes written at once when the request's END has arrived,
"+MS HEX" to write them MS milliseconds later, or "-" to stay silent.  A request with no reply queued gets silence.  The peer
prints "ready" when it listens, then one line per request: its frame in hex.
Queued replies are always taken in before a request, so a reply queued
before the call that sends the request is the one that answers it.
"""
import os
import select
import sys
import time


def main():
    fd = int(sys.argv[1])
    commands = sys.stdin.fileno()
    os.set_blocking(commands, False)
    replies, lines, held = [], b"", b""
    print("ready", flush=True)
    while True:
        select.select([fd, commands], [], [])
        try:
            chunk = os.read(commands, 65536)
            if not chunk:
                return
            lines += chunk
        except BlockingIOError:
            pass
        *complete, lines = lines.split(b"\n")
        replies += [line.strip().decode() for line in complete]
        try:
            held += os.read(fd, 4096)
        except BlockingIOError:
            continue
        while b"\xc0" in held:
            end = held.index(b"\xc0") + 1
            frame, held = held[:end], held[end:]
            reply = replies.pop(0) if replies else "-"
            if reply.startswith("+"):
                delay, reply = reply[1:].split(" ", 1)
                time.sleep(int(delay) / 1000)
            if reply != "-":
                os.write(fd, bytes.fromhex(reply))
            print(frame.hex(" "), flush=True)


if __name__ == "__main__":
    main()
