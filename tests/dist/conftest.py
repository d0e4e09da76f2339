"""Tests of what `bash dev.sh dist` and `bash dev.sh docs` build: dist/ and build/docs.

They run under CPython (`.venv/bin/python -m pytest tests/dist`, in the `dist`
suite of `bash dev.sh test`, after those two commands): they test the files
built, and fail with the command to run when those are missing.  Each wheel is
tried in a fresh virtual environment of its own interpreter (python3 for the
CPython wheel, pypy3 for the PyPy one), so both interpreters are covered.
"""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DIST = os.path.join(ROOT, "dist")
DOCS = os.path.join(ROOT, "build", "docs")
sys.path.insert(0, os.path.join(ROOT, "tools"))

# The interpreter that makes a wheel's virtual environment, by its Python tag.
INTERPRETERS = {"cp311": "python3", "pp39": "pypy3"}


def dist_files(suffix):
    found = sorted(os.path.join(DIST, n) for n in os.listdir(DIST) if n.endswith(suffix)) \
        if os.path.isdir(DIST) else []
    return found


def wheels():
    return dist_files(".whl")


def need(path, command):
    if not os.path.exists(path):
        pytest.fail("%s is missing: run `%s` first" % (os.path.relpath(path, ROOT), command))
