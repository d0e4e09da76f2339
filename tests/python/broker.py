"""A real Mosquitto broker on 127.0.0.1, as users run one: the test writes its
configuration, starts it in the foreground on a free port, waits until it
listens, and stops it by its pid.  It keeps its state on disk (persistence),
so a restart on the same port keeps the subscribers' sessions and what
waits for them, as a broker that users restart does."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from ser2net import free_port, listening

MOSQUITTO = shutil.which("mosquitto") or (os.path.exists("/usr/sbin/mosquitto") and "/usr/sbin/mosquitto")
MOSQUITTO_PASSWD = shutil.which("mosquitto_passwd")

CONFIG = """\
listener {port} 127.0.0.1
allow_anonymous true
persistence true
persistence_location {dir}/
log_dest file {dir}/mosquitto.log
log_type error
log_type warning
log_type notice
"""


class Mosquitto:
    """A broker on 127.0.0.1:port; ``stop()`` and ``start()`` again keep the port and the state.
    With ``users`` ({name: password}) it takes only them; ``settings`` are
    more lines of its configuration."""

    def __init__(self, startup_timeout=10.0, users=None, settings=""):
        if not MOSQUITTO:
            raise RuntimeError("mosquitto is not installed (Debian: apt-get install mosquitto)")
        self.dir = tempfile.TemporaryDirectory(prefix="pytavik-mosquitto-")
        self.port = free_port()
        self.url = "mqtt://127.0.0.1:%d" % self.port
        self.startup_timeout = startup_timeout
        self.config = os.path.join(self.dir.name, "mosquitto.conf")
        config = CONFIG.format(port=self.port, dir=self.dir.name)
        if users:
            # Only these users, each with a password (mosquitto_passwd hashes them).
            passwords = os.path.join(self.dir.name, "passwords")
            open(passwords, "w").close()
            for user, password in users.items():
                subprocess.run([MOSQUITTO_PASSWD, "-b", passwords, user, password], check=True,
                               capture_output=True, timeout=60)
            config = config.replace("allow_anonymous true", "allow_anonymous false\npassword_file %s" % passwords)
        config += settings
        if os.geteuid() == 0:
            # Started as root, it would switch to the user "mosquitto", who
            # cannot write the test's folder.
            config += "user root\n"
        with open(self.config, "w") as f:
            f.write(config)
        self.proc = None
        self.start()

    def start(self):
        assert self.proc is None or self.proc.poll() is not None
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + self.startup_timeout
        while not listening(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("mosquitto did not listen on port %d:\n%s" % (self.port, self.log()))
            time.sleep(0.01)

    def log(self):
        try:
            with open(os.path.join(self.dir.name, "mosquitto.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        """SIGTERM (the broker saves its state), then wait for it to end."""
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def close(self):
        self.stop()
        self.dir.cleanup()
