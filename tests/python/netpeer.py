"""A scripted serial device server in its own process, for the fault tests of
network lines:

    python netpeer.py MODE [--telnet] [--again]

listens on 127.0.0.1 (a free port), prints the port on the first line of
stdout, serves one client as MODE says, and at the end prints every byte it
received, in hex, on one line.  It stops by itself: after its script, when the
client goes, or after 30 s.  With --again it serves one client after another
(printing nothing more) until it is killed, or for 300 s.  --telnet makes the
modes that can be either agree to the client's RFC 2217 opening first.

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

Hostile modes:
  flood       sends data (0x55, never an END) without end, some 4 MB/s, and
              drops what comes
  trickle     sends one byte (0x55) every 3 ms, and drops what comes
  options     Telnet: agrees, then asks DO for an option without end and
              never reads again
  options-at-once   Telnet: asks DO for an option without end from the
              start, and never reads
  endless-sb  Telnet: agrees, then opens a subnegotiation that never ends
              (0x55 without end), and drops what comes
  reset-opening   Telnet: takes the client's opening, then resets the
              connection
  turn-away   Telnet: answers the opening with a text and closes, as a
              server whose port another client holds
  reset-before, close-before   once told to go on (a line on stdin), resets
              (or closes) the connection, before any request, and prints
              "gone" on stdout
  reset-during, close-during   answers the first request with the word
              0x1234, and resets (or closes) the connection once the next
              has come
"""
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import slip, unslip  # noqa: E402

from pytavik_tools.telnet import BINARY, COM_PORT, DO, DONT, ECHO, IAC, NOP, SB, SE, WILL, WONT  # noqa: E402,F401

LIFETIME = 30.0
LIFETIME_AGAIN = 300.0
FILLER = b"\x55" * 4096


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


def reset(conn):
    """Closes the connection with a reset (RST), not an orderly close."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def pour(peer, data, read=True, interval=0.001):
    """Sends data again and again, once every interval seconds at most (as
    much of it as the socket takes), dropping what the client sends when read
    is set; returns when the client goes or time is up."""
    conn = peer.conn
    conn.setblocking(False)
    while time.monotonic() < peer.end:
        readable, writable, _ = select.select([conn] if read else [], [conn], [], 1.0)
        try:
            if readable and not conn.recv(65536):
                return
            if writable:
                conn.send(data)
                time.sleep(interval)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            return


def serve(mode, conn, telnet=False):
    peer = Peer(conn)
    peer.verbs = []
    if telnet and mode in ("flood", "trickle", "reset-before", "close-before", "reset-during",
                           "close-during"):
        peer.receive()
        if not peer.negotiate():
            conn.close()
            return peer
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
    elif mode == "flood":
        pour(peer, FILLER)
    elif mode == "trickle":
        pour(peer, FILLER[:1], interval=0.003)
    elif mode == "options":
        peer.receive()
        if peer.negotiate():
            pour(peer, bytes((IAC, DO, ECHO)) * 1024, read=False, interval=0)
    elif mode == "options-at-once":
        pour(peer, bytes((IAC, DO, ECHO)) * 1024, read=False, interval=0)
    elif mode == "endless-sb":
        peer.receive()
        if peer.negotiate():
            conn.sendall(bytes((IAC, SB, COM_PORT)))
            pour(peer, FILLER)
    elif mode == "reset-opening":
        peer.receive()
        reset(conn)
        return peer
    elif mode == "turn-away":
        peer.receive()
        conn.sendall(b"Port already in use\r\n")
    elif mode in ("reset-before", "close-before"):
        sys.stdin.readline()
        if mode == "reset-before":
            reset(conn)
        else:
            conn.close()
        print("gone", flush=True)
        return peer
    elif mode in ("reset-during", "close-during"):
        request = peer.request(telnet)
        if request is not None:
            conn.sendall(slip(request[:2] + b"\x34\x12"))
            if peer.request(telnet) is not None and mode == "reset-during":
                reset(conn)
                return peer
    conn.close()
    return peer


def main():
    mode = sys.argv[1]
    telnet = "--telnet" in sys.argv[2:]
    again = "--again" in sys.argv[2:]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    end = time.monotonic() + (LIFETIME_AGAIN if again else LIFETIME)
    while True:
        ready, _, _ = select.select([listener], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            return
        conn, _ = listener.accept()
        if again:
            serve(mode, conn, telnet)
            continue
        listener.close()
        peer = serve(mode, conn, telnet)
        print(bytes(peer.got).hex(), flush=True)
        return


class NetPeer:
    """netpeer.py MODE in its own process (options: --telnet, --again);
    url(scheme) reaches it."""

    def __init__(self, mode, *options):
        import subprocess
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), mode] + list(options),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        assert line.strip().isdigit(), "netpeer did not start"
        self.port = int(line)

    def url(self, scheme):
        return "%s://127.0.0.1:%d" % (scheme, self.port)

    def line(self):
        return self.proc.stdout.readline().decode().strip()

    def go_on(self):
        """Tells a server that waits for it to go on."""
        self.proc.stdin.write(b"go\n")
        self.proc.stdin.flush()

    def received(self):
        """What the server received, once it has finished."""
        out = self.proc.communicate(timeout=60)[0].decode().split()
        return bytes.fromhex(out[-1]) if out else b""

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stdin.close()


if __name__ == "__main__":
    main()
