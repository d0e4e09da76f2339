"""mypy as the tests run it: incremental, each check with a cache of its own
under build/ (pytest-xdist runs checks at the same time), so that a second run
checks again only what changed since the first: the standard library's stubs
alone take mypy some ten seconds to read."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def mypy_command(check):
    """The command line of mypy for the check named ``check``."""
    cache = os.path.join(ROOT, "build", "mypy-cache", "%s-%s" % (check, sys.implementation.cache_tag))
    return [sys.executable, "-m", "mypy", "--cache-dir", cache]
