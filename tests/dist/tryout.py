"""What a new user tries first with an installed pytavik: run with the virtual
environment's python, from outside the source tree.

    python tryout.py VENV

Checks that pytavik and pytavik_tools come from VENV, that one query of each
kind and one command work against the emulator's default bus, that the
command line answers `--version` and runs the demo.  Prints "tryout: ok" at
the end; any failure is an exception and a non-zero exit status.
"""

import os
import subprocess
import sys

import pytavik
import pytavik_tools
from pytavik_tools import running

venv = os.path.realpath(sys.argv[1])
for module in (pytavik, pytavik_tools):
    where = os.path.realpath(module.__file__)
    assert where.startswith(venv + os.sep), "%s comes from %s, not from %s" % (module.__name__, where, venv)
assert pytavik.__version__ == pytavik_tools.__version__, (pytavik.__version__, pytavik_tools.__version__)

with running() as path:
    with pytavik.RS485(path, 115, timeout=0.5) as link:
        assert link.askByte(1, 0x10) == 42
        assert link.askWord(1, 0x12) == 0x1234
        assert link.askLong(1, 0x14) == -123456
        assert link.askData(1, 0x16) == b"EMU-SENSOR-1"
        assert link.sendSimpleCommand(2, 0x20) == link.DONE
        try:
            link.askByte(9, 0x10)
        except pytavik.ErrSignal as e:
            assert "DSC" in str(e), e
        else:
            raise AssertionError("a silent address answered")

command = os.path.join(venv, "bin", "pytavik")
out = subprocess.run([command, "--version"], capture_output=True, text=True, timeout=60)
assert out.returncode == 0 and out.stdout.strip() == "pytavik " + pytavik.__version__, out
demo = subprocess.run([command, "demo"], capture_output=True, text=True, timeout=300)
assert demo.returncode == 0, demo.stdout + demo.stderr
print("tryout: ok")
