"""A scripted serial device server in its own process, for the fault tests of
network lines:

    python netpeer.py MODE

listens on 127.0.0.1 (a free port), prints the port on the first line of
stdout, serves one client as MODE says, and at the end prints every byte it
received, in hex, on one line.  It stops by itself: after its script, when the
client goes, or after 30 s.

Modes:
  refuse      Telnet: refuses the COM-PORT-OPTION (DONT)
  mute        accepts the connection and never answers anything
  wrong-rate  Telnet: agrees, but acknowledges every SET-BAUDRATE with 9600
  cut         raw: answers the first request with half a reply, then closes
  chatty      raw: sends bytes before any request (then prints "sent" on
              stdout), and answers every request with the word 0x1234
  commands    Telnet: a well-behaved server whose replies carry Telnet
              commands in their middle: DO ECHO (to be refused), a modem
              state notification, NOP, a doubled 0xFF in the data
"""
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import slip, unslip  # noqa: E402

IAC, DONT, DO, WONT, WILL, SB, SE, NOP = 255, 254, 253, 252, 251, 250, 240, 241
BINARY, ECHO, COM_PORT = 0, 1, 44
LIFETIME = 30.0


def sub(command, value):
    return bytes((IAC, SB, COM_PORT, command)) + value.replace(b"\xff", b"\xff\xff") + bytes((IAC, SE))


def parse_telnet(p):
    """Splits bytes off a Telnet connection into data and commands: returns
    the data, [(verb, option)], [(command, value)] of the COM-PORT-OPTION,
    and how many bytes it used (a command cut short at the end is left)."""
    data, verbs, subs = bytearray(), [], []
    i = 0
    while i < len(p):
        b = p[i]
        if b != IAC:
            data.append(b)
            i += 1
            continue
        if i + 1 >= len(p):
            break
        c = p[i + 1]
        if c == IAC:
            data.append(IAC)
            i += 2
        elif c in (DO, DONT, WILL, WONT):
            if i + 2 >= len(p):
                break
            verbs.append((c, p[i + 2]))
            i += 3
        elif c == SB:
            end = p.find(bytes((IAC, SE)), i)
            if end < 0:
                break
            body = bytes(p[i + 2:end]).replace(b"\xff\xff", b"\xff")
            if body[:1] == bytes((COM_PORT,)):
                subs.append((body[1], body[2:]))
            i = end + 2
        else:
            i += 2
    return bytes(data), verbs, subs, i


class Peer:
    def __init__(self, conn):
        self.conn = conn
        self.got = bytearray()
        self.pending = bytearray()   # received, not yet taken by the script
        self.end = time.monotonic() + LIFETIME

    def receive(self, timeout=None):
        """More bytes into pending; False when the client has gone or time is up."""
        left = self.end - time.monotonic()
        if timeout is not None:
            left = min(left, timeout)
        if left <= 0:
            return False
        ready, _, _ = select.select([self.conn], [], [], left)
        if not ready:
            return timeout is not None
        try:
            data = self.conn.recv(4096)
        except OSError:
            return False
        if not data:
            return False
        self.got += data
        self.pending += data
        return True

    def take_telnet(self):
        """Takes the Telnet commands out of pending: returns the data, and
        [(verb, option)] and [(command, value)] of the COM-PORT-OPTION."""
        data, verbs, subs, used = parse_telnet(self.pending)
        del self.pending[:used]
        return data, verbs, subs

    def negotiate(self, refuse=False, rate=None):
        """Answers the client's opening and its settings, as a server does."""
        agreed = False
        while True:
            _, verbs, subs = self.take_telnet()
            for verb, option in verbs:
                if verb == WILL and option == COM_PORT:
                    self.conn.sendall(bytes((IAC, DONT if refuse else DO, COM_PORT)))
                    if refuse:
                        return False
                    agreed = True
                elif verb == WILL:
                    self.conn.sendall(bytes((IAC, DO, option)))
                elif verb == DO:
                    self.conn.sendall(bytes((IAC, WILL, option)))
            for command, value in subs:
                if command == 1 and rate is not None:
                    value = rate.to_bytes(4, "big")
                self.conn.sendall(sub(command + 100, value))
                if command == 5:     # SET-CONTROL, the last of the settings
                    return agreed
            if not self.receive():
                return False

    def request(self, telnet):
        """The next request frame's payload, or None when the client goes."""
        frame = bytearray()
        while True:
            if telnet:
                data, verbs, _ = self.take_telnet()
                self.verbs += verbs
            else:
                data = bytes(self.pending)
                del self.pending[:]
            frame += data
            end = frame.find(b"\xc0")
            if end >= 0:
                return unslip(bytes(frame[:end + 1]))
            if not self.receive():
                return None


def serve(mode, conn):
    peer = Peer(conn)
    peer.verbs = []
    if mode == "mute":
        while peer.receive():
            pass
    elif mode == "refuse":
        peer.receive()
        peer.negotiate(refuse=True)
        while peer.receive():
            pass
    elif mode == "wrong-rate":
        peer.receive()
        peer.negotiate(rate=9600)
        while peer.receive():
            pass
    elif mode == "cut":
        request = peer.request(telnet=False)
        if request is not None:
            reply = slip(request[:2] + b"\x34\x12")
            conn.sendall(reply[:3])
            time.sleep(0.05)
    elif mode == "chatty":
        conn.sendall(b"\x55\xc0\x01\x02\x03\xc0\x87\xc0")
        print("sent", flush=True)
        while True:
            request = peer.request(telnet=False)
            if request is None:
                break
            conn.sendall(slip(request[:2] + b"\x34\x12"))
    elif mode == "commands":
        peer.receive()
        if peer.negotiate():
            while True:
                request = peer.request(telnet=True)
                if request is None:
                    break
                # The word 0xFF34 (its 0xFF doubled), with commands in its middle.
                reply = slip(request[:2] + b"\x34\xff").replace(b"\xff", b"\xff\xff")
                conn.sendall(reply[:2] + bytes((IAC, DO, ECHO)) + sub(107, b"\x30") + reply[2:3]
                             + bytes((IAC, NOP)) + reply[3:])
    conn.close()
    return peer


def main():
    mode = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    ready, _, _ = select.select([listener], [], [], LIFETIME)
    if not ready:
        return
    conn, _ = listener.accept()
    listener.close()
    peer = serve(mode, conn)
    print(bytes(peer.got).hex(), flush=True)


if __name__ == "__main__":
    main()
