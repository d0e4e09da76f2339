"""The core as a C++ program takes it: the plain CMake build (no Python, no
pybind11) installed into a temporary prefix, and the example in examples/cpp
built against it, with CMake's find_package and with pkg-config.

The build keeps its folder (build/cpplib), so that a second run finds nothing
to compile; ccache (which dev.sh sets up) keeps a fresh one cheap.  The tests
run under CPython, `bash dev.sh test cpplib`, and talk to the emulator in its
own process.
"""

import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "cpplib")
EXAMPLE = os.path.join(ROOT, "examples", "cpp")
HEADERS = os.path.join(ROOT, "src", "exchange")

# Bound on one build step: a first build of the whole core on a busy machine.
BUILD_TIMEOUT = 900


def tool(name):
    """A program from this interpreter's environment (dev.sh puts CMake and
    Ninja there), or from PATH."""
    here = os.path.join(os.path.dirname(sys.executable), name)
    found = here if os.access(here, os.X_OK) else shutil.which(name)
    if not found:
        pytest.fail("%s is missing: run `bash dev.sh setup` first" % name)
    return found


def run(args, timeout=BUILD_TIMEOUT, **kwargs):
    """Runs a build step; its whole output is the failure's message."""
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout, **kwargs)
    if r.returncode != 0:
        pytest.fail("%s failed (exit status %d):\n%s%s" % (" ".join(map(str, args)), r.returncode,
                                                            r.stdout[-4000:], r.stderr[-4000:]))
    return r


def version():
    """The package's version, from pyproject.toml."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        return re.search(r'^version = "([0-9.]+)"$', f.read(), re.M).group(1)


def public_headers():
    """exchange.h and every header it includes, directly or not."""
    found, todo = set(), ["exchange.h"]
    while todo:
        name = todo.pop()
        if name in found:
            continue
        found.add(name)
        with open(os.path.join(HEADERS, name), encoding="utf-8") as f:
            todo += re.findall(r'^#include "([^"]+)"', f.read(), re.M)
    return sorted(found)


def generator():
    ninja = os.path.join(os.path.dirname(sys.executable), "ninja")
    if os.access(ninja, os.X_OK):
        return ["-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja]
    return []


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    """The library as its plain build installs it: `cmake --preset library &&
    cmake --build --preset library && cmake --install build/cpplib --prefix
    PREFIX` (CMakePresets.json: Release, no Python)."""
    cmake = tool("cmake")
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        run([cmake, "--preset", "library"] + generator(), cwd=ROOT)
    else:
        run([cmake, "--preset", "library"], cwd=ROOT)
    run([cmake, "--build", "--preset", "library", "-j", str(os.cpu_count() or 1)], cwd=ROOT)
    path = tmp_path_factory.mktemp("prefix")
    run([cmake, "--install", BUILD, "--prefix", path])
    return path


def pkg_config_dir(prefix):
    (found,) = [d for d, _, files in os.walk(prefix) if "pytavik.pc" in files]
    return found


def pkg_config(prefix, *args):
    env = dict(os.environ, PKG_CONFIG_PATH=pkg_config_dir(prefix))
    return run(["pkg-config"] + list(args) + ["pytavik"], timeout=60, env=env).stdout.split()


class Example:
    """The example program, built one way."""

    def __init__(self, kind, path, shared):
        self.kind = kind
        self.path = path
        self.shared = shared

    def __call__(self, *args, timeout=60):
        return subprocess.run([self.path] + [str(a) for a in args], capture_output=True, text=True,
                              timeout=timeout)


EXAMPLE_KINDS = ["find_package", "find_package-static", "pkg-config"]


@pytest.fixture(scope="session", params=EXAMPLE_KINDS)
def example(request, prefix, tmp_path_factory):
    """The example, built against the installed library: by its own
    CMakeLists.txt with the shared or the static library, or by one compiler
    command (clang++, to cross compilers too) with pkg-config's flags."""
    kind = request.param
    out = tmp_path_factory.mktemp(kind)
    program = os.path.join(out, "pytavik_example")
    if kind.startswith("find_package"):
        cmake = tool("cmake")
        static = "ON" if kind.endswith("-static") else "OFF"
        run([cmake, "-S", EXAMPLE, "-B", out, "-DCMAKE_PREFIX_PATH=%s" % prefix,
             "-DPYTAVIK_EXAMPLE_STATIC=" + static, "-DCMAKE_CXX_FLAGS=-Werror"] + generator())
        run([cmake, "--build", out])
        return Example(kind, program, static == "OFF")
    libdir = pkg_config(prefix, "--variable=libdir")[0]
    run([tool("clang++"), "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
         os.path.join(EXAMPLE, "example.cpp"), "-o", program, "-Wl,-rpath," + libdir]
        + pkg_config(prefix, "--cflags", "--libs"))
    return Example(kind, program, True)
