"""A real ser2net in front of a pseudo-terminal, as users share a bus on the
network: the test writes its configuration, starts it in the foreground on
127.0.0.1, waits until it listens, and stops it by its pid."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SER2NET = shutil.which("ser2net") or (os.path.exists("/usr/sbin/ser2net") and "/usr/sbin/ser2net")

# The accepter of each URL scheme; TCP takes the README's options or none.
ACCEPTERS = {
    "socket": "tcp{tcp},127.0.0.1,%d",
    "rfc2217": "telnet(rfc2217),tcp{tcp},127.0.0.1,%d",
}

CONFIG = """\
connection: &bus
  accepter: {accepter}
  connector: serialdev,{device},115200n81,local
  enable: on
  options:
    kickolduser: {kickolduser}
    chardelay: false
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether some socket listens on 127.0.0.1:port (read from /proc, so
    that the server sees no connection)."""
    want = ":%04X" % port
    try:
        with open("/proc/net/tcp") as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return False
    for line in lines:
        fields = line.split()
        if fields[1].endswith(want) and fields[3] == "0A":
            return True
    return False


class Ser2net:
    """ser2net serving device (a terminal's path) on 127.0.0.1 in mode
    "socket" (raw TCP) or "rfc2217", with the README's options; url is what
    reaches it.  nodelay adds tcp(nodelay=true), as the README shows; without
    it the connection has ser2net's default TCP options (Nagle's algorithm
    on).  Without kickolduser a client is turned away while another holds
    the port."""

    def __init__(self, device, mode="socket", nodelay=False, kickolduser=True, startup_timeout=60.0):
        if not SER2NET:
            raise RuntimeError("ser2net is not installed")
        self.dir = tempfile.TemporaryDirectory(prefix="pytavik-ser2net-")
        self.port = free_port()
        self.url = "%s://127.0.0.1:%d" % (mode, self.port)
        self.config = os.path.join(self.dir.name, "ser2net.yaml")
        with open(self.config, "w") as f:
            accepter = ACCEPTERS[mode].format(tcp="(nodelay=true)" if nodelay else "") % self.port
            f.write(CONFIG.format(accepter=accepter, device=device,
                                  kickolduser="true" if kickolduser else "false"))
        self.log = open(os.path.join(self.dir.name, "ser2net.log"), "w+b")
        # -n: stay in the foreground; -u: no UUCP lock files; -P: a pid file
        # of our own, not the system's.
        self.proc = subprocess.Popen(
            [SER2NET, "-n", "-u", "-P", os.path.join(self.dir.name, "pid"), "-c", self.config],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + startup_timeout
        while not listening(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("ser2net did not listen on port %d:\n%s" % (self.port, self.output()))
            time.sleep(0.01)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()
        self.dir.cleanup()
