"""Lists what each wheel and sdist in dist/ holds, and checks it.

    python tools/dist_contents.py dist/*

A wheel must hold the extension module ``pytavik`` (with, optionally, a
private pure-Python module of the binding installed beside it), its type stubs,
the ``pytavik_tools`` package with its ``py.typed`` marker, and its
``.dist-info``: nothing else (no caches, no build leftovers, no libraries
grafted in by auditwheel).  The sdist must hold what builds the package and
nothing the build leaves in the tree.  Each problem is one line; the exit
status is 1 when there is one.  The tests in tests/dist use the same checks.
"""

from __future__ import annotations

import fnmatch
import os
import re
import subprocess
import sys
import tarfile
import zipfile
from email.parser import Parser
from typing import List, Optional, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Top-level names a wheel may hold besides its .dist-info folder.
WHEEL_TOP = [
    "pytavik.*.so",            # the extension (pytavik.cpython-311-x86_64-linux-gnu.so, pytavik.pypy39-...)
    "pytavik/",                # ... or the extension as a package, should the binding become one
    "_pytavik*.py",            # a private pure-Python module of the binding
    "pytavik-stubs/",          # the stubs of the single-module extension (PEP 561)
    "pytavik_tools/",
]
# What the package folders may hold.
PACKAGE_FILES = ["*.py", "*.pyi", "*.so", "py.typed", "*.json"]
DIST_INFO_FILES = ["METADATA", "WHEEL", "RECORD", "entry_points.txt", "licenses/LICENSE"]

# What an sdist must hold (below its pytavik-VERSION/ folder), and must not.
SDIST_NEEDS = ["pyproject.toml", "PKG-INFO", "CMakeLists.txt", "README.md", "LICENSE",
               "src/binding/*.cpp", "src/binding/*.pyi", "src/exchange/*.cpp", "src/exchange/*.h",
               "src/exchange/exports.map", "cmake/library.cmake", "examples/cpp/*",
               "python/pytavik_tools/__init__.py", "python/pytavik_tools/default_bus.json"]
SDIST_NEVER = ["build/*", "dist/*", ".venv*", ".git/*", ".git", "*/__pycache__/*", "*.pyc", "*.so",
               "*.whl", "*.egg-info/*", ".pytest_cache/*", ".hypothesis/*"]


def _matches(name: str, patterns: List[str]) -> bool:
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def tools_sources(root: str = ROOT) -> List[str]:
    """The files of python/pytavik_tools that git tracks (or that are new, not
    ignored), relative to the package: every one must be in each wheel."""
    pkg = os.path.join(root, "python", "pytavik_tools")
    try:
        out = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "."],
                             cwd=pkg, check=True, capture_output=True, text=True).stdout
        names = [n for n in out.splitlines() if n]
    except (OSError, subprocess.CalledProcessError):
        names = [os.path.relpath(os.path.join(d, f), pkg)
                 for d, _, files in os.walk(pkg) if "__pycache__" not in d for f in files]
    return sorted(n for n in names if os.path.isfile(os.path.join(pkg, n)))


def check_wheel(path: str, root: Optional[str] = ROOT) -> Tuple[List[str], List[str]]:
    """(names in the wheel, problems) for the wheel at ``path``.  With a source
    tree ``root``, every file of its pytavik_tools must be in the wheel."""
    problems: List[str] = []
    with zipfile.ZipFile(path) as z:
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        dist_info = [n for n in names if re.match(r"pytavik-[^/]+\.dist-info/", n)]
        info_dir = dist_info[0].split("/")[0] if dist_info else None
        metadata = z.read(info_dir + "/METADATA").decode() if info_dir else ""
        entry_points = (z.read(info_dir + "/entry_points.txt").decode()
                        if info_dir and info_dir + "/entry_points.txt" in names else "")
    for n in names:
        top, _, rest = n.partition("/")
        if info_dir and top == info_dir:
            if rest not in DIST_INFO_FILES:
                problems.append("unexpected in .dist-info: " + n)
            continue
        if not rest:                      # a file at the top
            if not _matches(top, [p for p in WHEEL_TOP if not p.endswith("/")]):
                problems.append("unexpected file: " + n)
        elif top + "/" not in WHEEL_TOP:
            problems.append("unexpected folder: " + n)
        elif "__pycache__" in n.split("/") or not _matches(n.rsplit("/", 1)[-1], PACKAGE_FILES):
            problems.append("unexpected in a package: " + n)
    extensions = [n for n in names if re.match(r"(pytavik/)?_?pytavik[^/]*\.so$", n)]
    if len(extensions) != 1:
        problems.append("expected one extension module pytavik*.so, found %d" % len(extensions))
    stubs = [n for n in names if n in ("pytavik-stubs/__init__.pyi", "pytavik.pyi", "pytavik/__init__.pyi")]
    if not stubs:
        problems.append("no type stubs of pytavik (pytavik-stubs/__init__.pyi)")
    if "pytavik_tools/py.typed" not in names:
        problems.append("no pytavik_tools/py.typed")
    if root is not None:
        for src in tools_sources(root):
            if "pytavik_tools/" + src not in names:
                problems.append("missing pytavik_tools/" + src)
    if not info_dir:
        problems.append("no pytavik-VERSION.dist-info")
    else:
        meta = Parser().parsestr(metadata)
        if meta.get("Requires-Python") != ">=3.9":
            problems.append("Requires-Python is %r, not '>=3.9'" % meta.get("Requires-Python"))
        if not re.search(r"^pytavik\s*=\s*pytavik_tools\.cli:main\s*$", entry_points, re.M):
            problems.append("no console script pytavik = pytavik_tools.cli:main")
    if not re.search(r"-manylinux_\d+_\d+_x86_64(\.|$)", os.path.basename(path)[:-4]) \
            and "/raw/" not in path:
        problems.append("not a manylinux wheel: " + os.path.basename(path))
    return names, problems


def check_sdist(path: str) -> Tuple[List[str], List[str]]:
    """(names in the sdist below its top folder, problems)."""
    problems: List[str] = []
    with tarfile.open(path) as t:
        members = [m.name for m in t.getmembers() if m.isfile()]
    tops = {m.split("/", 1)[0] for m in members}
    expected_top = os.path.basename(path)[:-len(".tar.gz")]
    if tops != {expected_top}:
        problems.append("top folder(s) %s, expected %s" % (sorted(tops), expected_top))
    names = sorted(m.split("/", 1)[1] for m in members if "/" in m)
    for pattern in SDIST_NEEDS:
        if not any(fnmatch.fnmatchcase(n, pattern) for n in names):
            problems.append("missing: " + pattern)
    for n in names:
        if _matches(n, SDIST_NEVER):
            problems.append("must not hold: " + n)
    return names, problems


def main(paths: List[str]) -> int:
    failed = False
    for path in paths:
        if path.endswith(".whl"):
            names, problems = check_wheel(path)
        elif path.endswith(".tar.gz"):
            names, problems = check_sdist(path)
        else:
            continue
        print("  %s (%d files)" % (os.path.basename(path), len(names)))
        if path.endswith(".whl"):
            with zipfile.ZipFile(path) as z:
                for info in sorted(z.infolist(), key=lambda i: i.filename):
                    if not info.filename.endswith("/"):
                        print("    %9d  %s" % (info.file_size, info.filename))
        else:
            shown = sorted({n if n.count("/") < 2 else n.split("/")[0] + "/" + n.split("/")[1] + "/..."
                            for n in names})
            for n in shown:
                print("    " + n)
        for p in problems:
            print("  PROBLEM: " + p)
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
