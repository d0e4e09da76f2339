"""A Python signal handler that runs while readData waits may use the very
object that waits (read its trace, set an option, read, close it): it runs
on the thread that holds the object, which lets it in.

Each case runs in a child interpreter with a time limit, so that a handler
that would wait for the object forever fails the case instead of the run.
"""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = """
import os, signal, sys, time
import pytavik
master, slave = os.openpty()
link = pytavik.RS485(os.ttyname(slave), 115, timeout=0.5)
def handler(signum, frame):
    {handler}
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    print("result", link.readData(30.0))
except pytavik.ErrFatal as e:
    print("ErrFatal", e)
except KeyboardInterrupt:
    print("interrupted")
print("closed", link.closed)
"""

CASES = {
    # the handler reads the object, then the wait goes on to its end
    "reads the trace": ("print('trace', repr(link.trace)); signal.setitimer(signal.ITIMER_REAL, 0); "
                        "link.timeout = 0.25; raise KeyboardInterrupt",
                        ["trace ''", "interrupted", "closed False"]),
    "reads the stream": ("print('nested', link.readData(0)); raise KeyboardInterrupt",
                         ["nested None", "interrupted", "closed False"]),
    "closes it": ("link.close()", ["ErrFatal Port is closed", "closed True"]),
}


@pytest.mark.parametrize("handler, expected", list(CASES.values()), ids=list(CASES))
def test_handler_uses_the_waiting_object(handler, expected):
    code = SCRIPT.format(handler=handler)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)
    assert done.stdout.splitlines() == expected, done.stderr
