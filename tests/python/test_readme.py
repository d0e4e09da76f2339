"""Every code block of the README and of the pages in docs/ runs as pasted.

A Python block is a whole program: it runs alone, in a process of its own.
A page's shell blocks are one session: they run in order, in one bash,
stopping at the first command that fails (as ``set -e`` does).  Both run in
a folder of their own that holds the tree's ``examples`` and, as ``.venv``,
the environment of the interpreter under test, whose ``bin`` comes first on
the PATH (the README says to activate it): so ``python`` and ``pytavik`` are
this interpreter's.  The fixed paths a user types, ``/tmp/bus`` and its
kin, become paths in that folder, so that runs side by side do not meet.

A block whose first line is ``# needs ...`` says it needs what a test
cannot give it (an adapter on a real bus, the source tree's set-up, a
broker) and is not run; the kinds it may say are listed below.  Blocks of
other languages (output, configuration files, C) are not programs.
"""

import os
import re
import signal
import subprocess
import sys

import pytest

import pytavik_tools

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(pytavik_tools.__file__)))
PAGES = ["README.md"] + sorted("docs/" + n for n in os.listdir(os.path.join(ROOT, "docs")) if n.endswith(".md"))

# What a block may need that the test cannot give it: the first line's
# "# needs " goes on with one of these.
NEEDS = ("hardware:", "the source tree", "an MQTT broker", "pandas")

# A run that a busy machine made miss the emulator's answer within the
# default 10 ms window (the blocks use the defaults users get) is tried
# again, up to this many times in all; any other failure fails at once.
TRIES = 3

# The fixed paths of the blocks, made the run's own.
FIXED_PATHS = re.compile(r"/tmp/(bus(?:-[ab])?|ttyTAP)\b")


def blocks(page):
    """(line, language, text) of every fenced block that starts a line."""
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        lines = f.read().split("\n")
    out, i = [], 0
    while i < len(lines):
        m = re.match(r"```(\S*)", lines[i])
        if not m:
            i += 1
            continue
        start, body = i + 1, []
        i += 1
        while not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        out.append((start, m.group(1), "\n".join(body) + "\n"))
        i += 1
    return out


def needs(text):
    first = text.split("\n", 1)[0]
    return first[len("# needs "):] if first.startswith("# needs ") else None


def runnable(page):
    """(python blocks, shell blocks) of a page that run, with their lines."""
    python, shell = [], []
    for line, language, text in blocks(page):
        if language in ("python", "sh") and needs(text) is None:
            (python if language == "python" else shell).append((line, text))
    return python, shell


def workplace(tmp_path):
    """The run's folder and environment."""
    os.symlink(os.path.join(ROOT, "examples"), str(tmp_path / "examples"))
    os.symlink(sys.prefix, str(tmp_path / ".venv"))
    env = dict(os.environ)
    env["PATH"] = os.path.join(sys.prefix, "bin") + os.pathsep + env.get("PATH", "")
    env["VIRTUAL_ENV"] = sys.prefix
    env["PYTHONPATH"] = PACKAGE_PARENT + os.pathsep + env.get("PYTHONPATH", "")
    env.pop("PYTAVIK_PORT", None)
    return env


def own_paths(text, tmp_path):
    return FIXED_PATHS.sub(lambda m: str(tmp_path / m.group(1)), text)


def stop_leftovers(tmp_path):
    """Emulators a failed session left running in the background: those whose
    command line names the run's folder (and so were started by it)."""
    mark = str(tmp_path).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if mark in cmdline and b"emulate" in cmdline:
            try:
                os.kill(int(pid), signal.SIGTERM)
            except OSError:
                pass


def run_with_tries(tmp_path, argv, env, what):
    for attempt in range(1, TRIES + 1):
        try:
            proc = subprocess.run(argv, cwd=str(tmp_path), env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                  timeout=300)
        finally:
            stop_leftovers(tmp_path)
        missed = "DSC" in proc.stdout + proc.stderr
        if proc.returncode == 0 or not missed or attempt == TRIES:
            break
    assert proc.returncode == 0, "%s failed (status %d):\n%s\n%s" % (what, proc.returncode, proc.stdout,
                                                                     proc.stderr)
    assert "Traceback" not in proc.stderr, proc.stderr
    return proc


PYTHON_BLOCKS = [(page, line, text) for page in PAGES for line, text in runnable(page)[0]]
SHELL_PAGES = [page for page in PAGES if runnable(page)[1]]


@pytest.mark.timeout(1200)
@pytest.mark.parametrize("page, line, text", PYTHON_BLOCKS, ids=["%s:%d" % b[:2] for b in PYTHON_BLOCKS])
def test_every_python_block_runs_as_pasted(tmp_path, page, line, text):
    env = workplace(tmp_path)
    program = tmp_path / "block.py"
    program.write_text(own_paths(text, tmp_path), encoding="utf-8")
    run_with_tries(tmp_path, [sys.executable, str(program)], env, "%s:%d" % (page, line))


@pytest.mark.timeout(1200)
@pytest.mark.parametrize("page", SHELL_PAGES)
def test_every_pages_shell_blocks_run_in_order_as_one_session(tmp_path, page):
    env = workplace(tmp_path)
    session = ["set -eo pipefail"]
    for line, text in runnable(page)[1]:
        session += ["# %s:%d" % (page, line), own_paths(text, tmp_path)]
    script = tmp_path / "session.sh"
    script.write_text("\n".join(session), encoding="utf-8")
    run_with_tries(tmp_path, ["bash", str(script)], env, page)


def test_the_blocks_not_run_say_why_and_are_few():
    skipped = [(page, line, needs(text)) for page in PAGES for line, language, text in blocks(page)
               if language in ("python", "sh") and needs(text) is not None]
    assert [s for s in skipped if not s[2].startswith(NEEDS)] == []
    # The README runs but its set-up and its one hardware example.
    assert [s[2].split(":")[0] for s in skipped if s[0] == "README.md"] == ["the source tree", "hardware"]
    assert len(PYTHON_BLOCKS) >= 10 and len(SHELL_PAGES) >= 4


def test_the_asyncio_polling_program_is_the_example():
    """The asyncio page shows examples/aio_poll.py whole (test_aio runs it)."""
    with open(os.path.join(ROOT, "examples", "aio_poll.py"), encoding="utf-8") as f:
        example = f.read()
    shown = [text for _, language, text in blocks("docs/asyncio.md") if "POINTS = " in text]
    assert len(shown) == 1 and shown[0].split("\n", 1)[1] in example


def test_the_points_file_sample_is_the_example_and_passes_the_check():
    """docs/poll.md's sample is examples/points.toml, and pytavik poll --check finds it good."""
    with open(os.path.join(ROOT, "examples", "points.toml"), encoding="utf-8") as f:
        example = f.read()
    shown = [text for _, language, text in blocks("docs/poll.md") if language == "toml"]
    assert len(shown) == 1 and example.endswith("\n\n" + shown[0])
    proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "poll", "--check", "examples/points.toml"],
                          cwd=ROOT, env=dict(os.environ, PYTHONPATH=PACKAGE_PARENT), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.startswith("examples/points.toml: good: 1 bus, 1 device, 2 points")


def test_the_changelog_has_an_entry_for_the_version():
    """CHANGELOG.md's latest released entry is the version pyproject.toml
    builds, which the installed module reports; the links its headings use
    are defined."""
    import pytavik

    with open(os.path.join(ROOT, "CHANGELOG.md"), encoding="utf-8") as f:
        text = f.read()
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        version = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    released = re.findall(r"^## \[(\d[^\]]*)\] - \d{4}-\d\d-\d\d$", text, re.M)
    assert released and released[0] == version == pytavik.__version__
    headings = re.findall(r"^## \[([^\]]+)\]", text, re.M)
    assert headings[0] == "Unreleased" and all("\n[%s]: " % h in text for h in headings)


def test_the_quick_start_points_file_is_the_demos():
    """The README's three-line points file is the one the demo polls."""
    from pytavik_tools.poll import demo_view as demo

    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    points = re.search(r"cat > points.toml <<'END'\n(.*?)END\n", text, re.S).group(1)
    assert points == demo.POINTS and len(points.splitlines()) == 3
