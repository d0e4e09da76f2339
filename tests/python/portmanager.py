"""pyserial's RFC 2217 server side (serial.rfc2217.PortManager) in front of a
terminal, as a second third-party serial device server beside ser2net:

    python portmanager.py PATH

listens on 127.0.0.1 (a free port), prints the port on the first line of
stdout, and serves one client after another on the terminal at PATH, until it
is killed.  Its sockets keep the system's default options (Nagle's algorithm
on), as a server configured by someone else would.  The loop is pyserial's
documented use of PortManager: bytes from the client go through filter() to
the port, bytes from the port through escape() to the client.
"""
import os
import select
import signal
import socket
import subprocess
import sys
import time

import serial
import serial.rfc2217


class Terminal(serial.Serial):
    """A pseudo-terminal has no modem lines, whose states PortManager reports:
    they read as off."""
    cts = dsr = ri = cd = property(lambda self: False)


class Connection:
    """What PortManager writes its answers to."""

    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def serve(port, conn):
    manager = serial.rfc2217.PortManager(port, Connection(conn))
    while True:
        ready, _, _ = select.select([conn, port.fd], [], [])
        if conn in ready:
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            if not data:
                break
            out = b"".join(manager.filter(data))
            if out:
                port.write(out)
        if port.fd in ready:
            data = port.read(port.in_waiting or 1)
            if data:
                try:
                    conn.sendall(b"".join(manager.escape(data)))
                except OSError:
                    break
    conn.close()


def main():
    port = Terminal(sys.argv[1], 115200, timeout=0)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        serve(port, conn)


class PortManagerServer:
    """portmanager.py in front of the terminal at path, in its own process;
    url reaches it.  stop() ends it by its pid."""

    def __init__(self, path, startup_timeout=10.0):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), path],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], startup_timeout)
        line = self.proc.stdout.readline() if ready else b""
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("portmanager.py did not start")
        self.url = "rfc2217://127.0.0.1:%d" % int(line)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            deadline = time.monotonic() + 5
            while self.proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            if self.proc.poll() is None:
                os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()


if __name__ == "__main__":
    main()
