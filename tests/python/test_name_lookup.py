"""A server's name is looked up once, within connectTimeout: against a name
server that never answers (its own tries take 10 s), the opening ends in
time with ErrFatal naming the host, and the next opening works at once; the
command line says so in its own words."""
import errno
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = "no-such-host.example"
URL = "socket://%s:4001" % HOST
CANNOT = 77   # silent_resolver.py: no namespace here


@pytest.fixture(scope="module")
def silent():
    """Runs a command where the name server never answers: (status, stdout,
    stderr, seconds the run took)."""
    if os.geteuid() != 0:
        pytest.skip("a private network namespace with its own resolv.conf needs root")
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        pytest.skip("unshare and mount (util-linux) are not installed")

    def run(*command):
        started = time.monotonic()
        proc = subprocess.run(["unshare", "--net", "--mount", sys.executable, os.path.join(HERE, "silent_resolver.py"),
                               *command], capture_output=True, text=True, timeout=120)
        took = time.monotonic() - started
        if proc.returncode == CANNOT:
            pytest.skip(proc.stderr.strip() or "unshare cannot make namespaces here")
        return proc.returncode, proc.stdout, proc.stderr, took

    return run


# Inside the namespace: the opening against the silent name server, then
# openings by address and by a name of /etc/hosts on a local listener.
OPENINGS = """
import json, socket, time
import pytavik
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4)
started = time.monotonic()
try:
    pytavik.RS485(%r, 115, connectTimeout=1.0)
    failure = None
except pytavik.ErrFatal as e:
    failure = [type(e).__name__, str(e), e.errno, e.filename]
took = time.monotonic() - started
opened = []
for host in ("127.0.0.1", "localhost"):
    with pytavik.RS485("socket://%%s:%%d" %% (host, server.getsockname()[1]), 115) as x:
        opened.append(not x.closed)
print(json.dumps({"failure": failure, "took": took, "opened": opened}))
""" % URL


def test_a_silent_name_server_ends_the_opening_at_connect_timeout(silent):
    status, out, err, _ = silent(sys.executable, "-c", OPENINGS)
    assert status == 0, err
    got = json.loads(out)
    assert got["failure"] == ["ErrFatal", "Cannot resolve %s: the name lookup did not finish within 1 s" % HOST,
                              errno.ETIMEDOUT, URL]
    # 1.0 s and what the machine adds; the resolver's own tries take 10 s.
    assert 1.0 <= got["took"] < 5.0, got["took"]
    assert got["opened"] == [True, True]


def test_the_command_line_says_the_lookup_did_not_finish(silent):
    def ask(port):
        return silent(sys.executable, "-m", "pytavik_tools", "ask", "byte", "1", "0x10", "--port", port, "--json")

    # The same run where the opening fails at once (nothing listens on port
    # 1): what starting the namespace and the command costs here and now.
    status, _, err, start_up = ask("socket://127.0.0.1:1")
    assert status == 7 and "Connection refused" in err, err
    status, out, err, took = ask(URL)
    assert status == 7, err
    message = "cannot open %s: Cannot resolve %s: the name lookup did not finish within 3 s" % (URL, HOST)
    assert json.loads(out) == {"error": "PORT", "message": message}
    assert err == ("pytavik: %s (no name server answered in time: check the machine's resolver "
                   "(/etc/resolv.conf), or name the server by its address)\n" % message)
    # connectTimeout's 3 s by default, and a margin for a busy machine; the
    # resolver's own tries take 10 s.
    assert took - start_up < 6.0, (took, start_up)
