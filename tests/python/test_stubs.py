"""The typed stubs match the built module and type checkers find them."""
import os
import subprocess
import sys
import textwrap

import pytest

from checker import mypy_command

pytest.importorskip("mypy", reason="mypy checks the stubs under CPython only")

HERE = os.path.dirname(os.path.abspath(__file__))


def mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def test_stubs_match_the_module(tmp_path):
    proc = mypy("mypy.stubtest", "pytavik", "--allowlist",
                os.path.join(HERE, "stubtest_allowlist.txt"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_type_checkers_find_the_stubs(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        import pathlib
        import pytavik

        with pytavik.RS485(pathlib.Path("/dev/ttyUSB0"), 115, timeout=0.05) as x:
            value: int = x.askByte(1, 0x10)
            block: bytes = x.askData(1, 0x16)
            frame = x.readData(0.5)
            if frame is not None:
                tag, number, samples = frame
                first: int = samples[0]
            x.askByte("one", 0x10)  # the one mistake
        try:
            pass
        except pytavik.ErrSignal as e:
            code: int | None = e.code
    """))
    proc = subprocess.run(mypy_command("stubs") + ["use.py"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "use.py:11:" in errors[0] and "askByte" in errors[0], proc.stdout
