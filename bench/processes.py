"""The processes of the exchange benchmark: the C programs it builds, the
devices on their pseudo-terminals and the clients that it drives."""

import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# The operation measured on a TCP connection (socket://) rather than a terminal.
NETWORK_OP = "askWord socket://"


def build_tools(out_dir, compiler=None):
    """Builds device and floor from bench/*.c into out_dir with the system C
    compiler (when the source is newer than the program); returns their paths."""
    cc = compiler or os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not cc:
        raise SystemExit("bench: no C compiler (cc) found")
    os.makedirs(out_dir, exist_ok=True)
    programs = {}
    for name in ("device", "floor"):
        source = os.path.join(HERE, name + ".c")
        program = os.path.join(out_dir, name)
        if not os.path.exists(program) or os.path.getmtime(program) < os.path.getmtime(source):
            subprocess.run([cc, "-O2", "-Wall", "-Wextra", "-o", program, source], check=True)
        programs[name] = program
    return programs


class Device:
    """A device process on its own pseudo-terminal: 'exchange' answers every
    request at once, 'stream' writes full frames as fast as they are taken;
    'tcp' is the exchange device on TCP (path is then its socket:// URL)."""

    def __init__(self, program, mode):
        self.process = subprocess.Popen([program, mode], stdout=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
        self.path = self.process.stdout.readline().decode().strip()
        if not self.path:
            self.process.wait()
            raise SystemExit("bench: the %s device did not start" % mode)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


class Client:
    """A client process that runs blocks of calls on request: the C floor or a
    Python worker.  Each has its own devices, so that no client's terminal
    settings touch another's."""

    def __init__(self, name, kind, command, tools, python=None, network=False, env=None):
        self.name = name        # row label, e.g. "pytavik CPython 3.11"
        self.kind = kind        # "floor", "pytavik" or "pyserial"
        self.python = python
        self.devices = []
        self.process = None
        self.info = {}
        try:
            self.devices.append(Device(tools["device"], "exchange"))
            self.devices.append(Device(tools["device"], "stream"))
            if network:
                self.devices.append(Device(tools["device"], "tcp"))
            port, stream = (d.path for d in self.devices[:2])
            url = self.devices[2].path if network else None
            self.process = subprocess.Popen(command(port, stream, url), stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, universal_newlines=True,
                                            env=dict(os.environ, **env) if env else None)
            if kind != "floor":
                self.info = self._answer()
                if not self.info.get("ready"):
                    raise SystemExit("bench: %s did not start" % name)
        except BaseException:
            self.stop()
            raise

    @classmethod
    def floor(cls, tools, network=False):
        return cls("floor (C)", "floor",
                   lambda port, stream, url: [tools["floor"], port, stream] + ([url] if url else []),
                   tools, network=network)

    @classmethod
    def python_worker(cls, kind, python, tools, label=None, network=False, env=None):
        worker = os.path.join(HERE, "worker.py")
        client = cls(label or kind, kind,
                     lambda port, stream, url: [python, worker, "--client", kind,
                                                "--port", port, "--stream", stream]
                     + (["--net", url] if url else []),
                     tools, python, network, env)
        if label is None:
            client.name = "%s %s" % (kind, client.info["interpreter"])
        return client

    def _answer(self):
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise SystemExit("bench: %s stopped (status %s)" % (self.name, self.process.returncode))
        return json.loads(line)

    def _ask(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self._answer()

    def run(self, op, calls, frame_hex):
        """One block of calls; the floor needs the request frame itself."""
        if self.kind == "floor":
            if op == "readData":
                return self._ask("stream %d" % calls)
            if op == NETWORK_OP:
                return self._ask("tcp %d %s" % (calls, frame_hex))
            return self._ask("exchange %d %s" % (calls, frame_hex))
        return self._ask(json.dumps({"run": op, "calls": calls}))

    def rss(self, collect=True):
        """The resident size in bytes, after a garbage collection unless told
        otherwise."""
        if self.kind == "floor":
            return self._ask("rss")["rss"]
        return self._ask(json.dumps({"rss": True, "collect": collect}))["rss"]

    def stop(self):
        if self.process:
            end(self.process)
            self.process = None
        for device in self.devices:
            device.stop()
        self.devices = []


def end(process):
    """Close a worker's input, give it 10 s to finish, then kill it."""
    try:
        process.stdin.close()
    except OSError:
        pass
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    process.stdout.close()


def python_version(python):
    out = subprocess.run([python, "-c", "import platform, sys; print(platform.python_implementation(),"
                          " sys.version.split()[0])"], stdout=subprocess.PIPE,
                         universal_newlines=True, check=True)
    return out.stdout.strip()


def has_module(python, module):
    return subprocess.run([python, "-c", "import " + module], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


if __name__ == "__main__":
    sys.exit("bench/processes.py is a module of bench/exchange.py")
