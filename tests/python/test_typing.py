"""The tools type-check: the tree under the project's mypy configuration, and
a user's script against the installed package and stubs."""
import subprocess
import textwrap

import pytest

from checker import ROOT, mypy_command

pytest.importorskip("mypy", reason="mypy runs under CPython only")


def mypy(check, *args, cwd):
    return subprocess.run(mypy_command(check) + list(args), cwd=cwd, capture_output=True, text=True, timeout=300)


# mypy takes a while on a loaded machine: the suite's two-minute bound is
# for exchanges that wedge, not for a type checker.
@pytest.mark.timeout(600)
def test_the_tree_passes_the_projects_configuration():
    proc = mypy("tree", cwd=ROOT)     # pyproject.toml names the files and the options
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("Success: no issues found"), proc.stdout


@pytest.mark.timeout(600)
def test_a_script_on_the_documented_api_type_checks(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        import asyncio
        from typing import Iterator, List, Optional

        import pytavik
        import pytavik_tools
        from pytavik_tools import Emulator, EmulatorError, Port, monitor, ports, running, textplot
        from pytavik_tools.aio import AsyncRS485
        from pytavik_tools.streaming import Frame, StreamReader

        with running() as path, pytavik.RS485(path, 115) as x:
            reader = StreamReader(x, seconds=2.0)
            frames: List[Frame] = list(reader)
            line: str = reader.figures.line()
        found: List[Port] = ports()
        version: str = pytavik_tools.__version__
        emulator = Emulator()
        failure: Optional[EmulatorError] = None
        events: Iterator[monitor.Event] = monitor.watch("/dev/ttyUSB1", 921)
        history = textplot.History()
        shown: List[str] = textplot.render(history)

        async def ask(port: str) -> int:
            async with await AsyncRS485.open(port, 115, timeout=0.05) as link:
                return await link.askWord(1, 0x12)

        word: int = asyncio.run(ask(path))
        wrong: str = asyncio.run(ask(path))      # the one mistake
    """))
    proc = mypy("script", "--strict", "use.py", cwd=tmp_path)
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "use.py:27:" in errors[0], proc.stdout + proc.stderr
