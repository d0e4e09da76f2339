"""The wheels and the sdist in dist/: what they hold, their metadata, and that
each installs and works where no compiler is found."""

import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from email.parser import Parser

import pytest

from conftest import DIST, INTERPRETERS, ROOT, dist_files, need, wheels
import dist_contents

TRYOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tryout.py")
COMPILERS = ("gcc", "g++", "cc", "c++", "clang", "clang++", "x86_64-linux-gnu-gcc", "x86_64-linux-gnu-g++")


def tag(wheel):
    return os.path.basename(wheel).split("-")[2]


def wheel_ids():
    return [tag(w) for w in wheels()] or ["none"]


@pytest.fixture(params=wheels() or [None], ids=wheel_ids())
def wheel(request):
    if request.param is None:
        need(DIST, "bash dev.sh dist")
        pytest.fail("dist/ holds no wheel: run `bash dev.sh dist`")
    return request.param


def test_dist_holds_one_sdist_and_a_manylinux_wheel_per_interpreter():
    need(DIST, "bash dev.sh dist")
    assert sorted(os.listdir(DIST)) == sorted(os.path.basename(p) for p in dist_files(".whl") + dist_files(".tar.gz"))
    assert len(dist_files(".tar.gz")) == 1
    assert sorted(tag(w) for w in wheels()) == sorted(INTERPRETERS)
    for w in wheels():
        assert re.search(r"-manylinux_2_\d+_x86_64\.whl$", w), w


def test_wheel_holds_the_extension_stubs_and_tools_only(wheel):
    names, problems = dist_contents.check_wheel(wheel, ROOT)
    assert problems == []
    ext = [n for n in names if n.endswith(".so")]
    assert ext and all(("pypy39" in n) == (tag(wheel) == "pp39") for n in ext), ext


def _metadata(wheel):
    with zipfile.ZipFile(wheel) as z:
        info = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
        return Parser().parsestr(z.read(info).decode())


def test_wheel_metadata_is_what_an_index_shows(wheel):
    meta = _metadata(wheel)
    assert meta["Name"] == "pytavik"
    assert meta["Requires-Python"] == ">=3.9"
    assert meta["License-Expression"] == "MIT"
    assert meta["Summary"] and "RS-485" in meta["Summary"]
    assert meta["Description-Content-Type"] == "text/markdown"
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        assert meta.get_payload().strip() == f.read().strip()
    classifiers = meta.get_all("Classifier")
    for c in ("Operating System :: POSIX :: Linux", "Programming Language :: C++",
              "Programming Language :: Python :: Implementation :: CPython",
              "Programming Language :: Python :: Implementation :: PyPy"):
        assert c in classifiers
    urls = meta.get_all("Project-URL")
    assert urls and all(u.split(", ", 1)[1].startswith("https://") for u in urls)
    # The one requirement outside the extras: tomli, for the points file of
    # pytavik poll, where the standard library has no TOML reader yet.
    core = [r for r in meta.get_all("Requires-Dist") or [] if "extra ==" not in r]
    assert [r.replace(" ", "").replace("'", '"') for r in core] == ['tomli>=1.1;python_version<"3.11"'], core


def _no_compiler_path(tmp_path, python):
    """A PATH with the interpreter and nothing else: no compiler, no make."""
    bin_dir = tmp_path / "bin-without-compiler"
    bin_dir.mkdir()
    assert shutil.which(python), python + " is not installed"
    # The interpreter itself, not a launcher (a pyenv shim) that needs more of PATH.
    real = subprocess.run([python, "-c", "import sys; print(sys.executable)"], check=True,
                          capture_output=True, text=True, timeout=60).stdout.strip()
    os.symlink(os.path.realpath(real), bin_dir / python)
    return str(bin_dir)


def _venv(tmp_path, python, path):
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", str(venv)], check=True, timeout=300,
                   env=dict(os.environ, PATH=path))
    return venv


def _try(venv, path, cwd, compiler_free=True):
    env = dict(os.environ, PATH=os.path.join(venv, "bin") + os.pathsep + path)
    for compiler in COMPILERS if compiler_free else ():
        assert shutil.which(compiler, path=env["PATH"]) is None, compiler
    out = subprocess.run([os.path.join(venv, "bin", "python"), TRYOUT, str(venv)], cwd=cwd, env=env,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0 and "tryout: ok" in out.stdout, out.stdout + out.stderr


# A fresh environment, an install and the demo; a build from scratch for the
# sdist when ccache has nothing yet: minutes on a busy machine.
@pytest.mark.timeout(900)
def test_wheel_installs_and_works_without_a_compiler(wheel, tmp_path):
    python = INTERPRETERS[tag(wheel)]
    path = _no_compiler_path(tmp_path, python)
    venv = _venv(tmp_path, os.path.join(path, python), path)
    env = dict(os.environ, PATH=os.path.join(venv, "bin") + os.pathsep + path, CC="false", CXX="false")
    pip = [str(venv / "bin" / "python"), "-m", "pip", "--disable-pip-version-check"]
    # The wheel's one dependency (tomli, before Python 3.11) is fetched first,
    # as a wheel; then --no-index --only-binary: pip may neither fetch nor
    # build anything for pytavik itself.
    found = tmp_path / "wheelhouse"
    subprocess.run(pip + ["download", "--only-binary", ":all:", "--dest", str(found), wheel],
                   check=True, env=env, cwd=str(tmp_path), timeout=300, capture_output=True)
    subprocess.run(pip + ["install", "--no-index", "--only-binary", ":all:", "--find-links", str(found), wheel],
                   check=True, env=env, cwd=str(tmp_path), timeout=300, capture_output=True)
    _try(venv, path, str(tmp_path))


def test_sdist_holds_what_builds_and_no_leftovers():
    need(DIST, "bash dev.sh dist")
    (sdist,) = dist_files(".tar.gz")
    names, problems = dist_contents.check_sdist(sdist)
    assert problems == []
    assert "python/pytavik_tools/py.typed" in names


@pytest.mark.timeout(1800)
def test_sdist_builds_and_installs_with_the_compiler(tmp_path):
    """The sdist as any other interpreter would get it: unpacked, built with
    the compiler and installed into a fresh CPython environment.  The folder
    is the same from run to run (build/dist/sdist-check) so that ccache
    serves the compiler's work again."""
    need(DIST, "bash dev.sh dist")
    (sdist,) = dist_files(".tar.gz")
    work = os.path.join(ROOT, "build", "dist", "sdist-check")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with tarfile.open(sdist) as t:
        t.extractall(work, filter="data")
    (source,) = [os.path.join(work, n) for n in os.listdir(work)]
    venv = os.path.join(work, "venv")
    subprocess.run(["python3", "-m", "venv", venv], check=True, timeout=300)
    python = os.path.join(venv, "bin", "python")
    pip = [python, "-m", "pip", "install", "--disable-pip-version-check"]
    # The sdist's own build requirements, then its build without isolation:
    # the environment's path stays the same, and so do the compiler's inputs.
    import tomllib
    with open(os.path.join(source, "pyproject.toml"), "rb") as f:
        requires = tomllib.load(f)["build-system"]["requires"]
    log = os.path.join(work, "build.log")
    with open(log, "w") as out:
        subprocess.run(pip + requires + ["cmake", "ninja"], check=True, timeout=600, stdout=out, stderr=out)
        env = dict(os.environ, PATH=os.path.join(venv, "bin") + os.pathsep + os.environ["PATH"],
                   CMAKE_CXX_COMPILER_LAUNCHER="ccache",
                   CCACHE_BASEDIR=os.environ.get("CCACHE_BASEDIR", os.path.dirname(ROOT)))
        built = subprocess.run(pip + ["--no-build-isolation", "-v", source], env=env, timeout=1200,
                               stdout=out, stderr=out)
    if built.returncode != 0:
        with open(log) as f:
            pytest.fail("the sdist did not build:\n" + f.read()[-4000:])
    _try(venv, os.environ["PATH"], str(tmp_path), compiler_free=False)
