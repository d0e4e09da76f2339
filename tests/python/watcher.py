"""``pytavik monitor`` in its own process, for the tests: started on a port,
ready once it says it is watching, its output lines taken as they come."""
import json
import os
import queue
import signal
import subprocess
import sys
import threading

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# Generous: the machine may be loaded.
READY = 20.0
LINE = 10.0


class Watcher:
    def __init__(self, port, *args, rate=921):
        env = dict(os.environ)
        python_dir = os.path.join(ROOT, "python")
        env["PYTHONPATH"] = python_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        self.proc = subprocess.Popen([sys.executable, "-m", "pytavik_tools", "monitor", "--port", port,
                                      "--rate", str(rate)] + list(args),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.errors = []
        self._ready = threading.Event()
        self._out = threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True)
        self._err = threading.Thread(target=self._pump, args=(self.proc.stderr, self._error), daemon=True)
        self._out.start()
        self._err.start()
        if not self._ready.wait(READY):
            self.stop(signal.SIGKILL)
            raise AssertionError("the monitor did not start: %r" % self.errors)

    @staticmethod
    def _pump(stream, put):
        for line in iter(stream.readline, b""):
            put(line.decode("utf-8", "replace").rstrip("\n"))
        put(None)

    def _error(self, line):
        if line is None:
            self._ready.set()
            return
        self.errors.append(line)
        if "watching" in line:
            self._ready.set()

    def line(self, timeout=LINE):
        line = self.lines.get(timeout=timeout)
        assert line is not None, "the monitor ended: %r" % self.errors
        return line

    def events(self, count, timeout=LINE):
        """The next ``count`` JSON events (--json)."""
        return [json.loads(self.line(timeout)) for _ in range(count)]

    def stop(self, sig=signal.SIGINT, timeout=30.0):
        """Signal it and wait: (status, the lines it printed that were not taken)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(timeout)
        self._out.join(timeout)
        self._err.join(timeout)
        rest = []
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                rest.append(line)
        return status, rest

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop(signal.SIGKILL)
