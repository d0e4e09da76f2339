#!/usr/bin/env bash
# Sets up all that pytavik needs on a fresh Debian machine (system packages,
# a CPython and a PyPy virtual environment with pytavik installed), then:
#   bash dev.sh demo     runs the demo against the built-in device emulator
#   bash dev.sh test     runs all tests: C++ (ctest), Python under CPython and PyPy
#   bash dev.sh setup    only sets up
set -euo pipefail
cd "$(dirname "$0")"
action=${1:-test}

# clang and libclang-rt-dev (its sanitizer and libFuzzer runtimes) serve the
# sanitizer build and the fuzz harnesses: fuzz/sanitize.sh, fuzz/run.sh.
system_packages=(g++ pypy3 pypy3-dev pypy3-venv libgtest-dev ccache clang libclang-rt-dev)

setup_system() {
    local missing=() p
    for p in "${system_packages[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# venv DIR PYTHON: a virtual environment with pytavik and the test tools.
venv() {
    [ -x "$1/bin/python" ] || "$2" -m venv "$1"
    "$1/bin/python" -m pip install --quiet --disable-pip-version-check ".[test]"
}

setup() {
    setup_system
    # ccache keeps rebuilds cheap; cmake picks the launcher up from here.
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    venv .venv python3
    venv .venv-pypy pypy3
    .venv/bin/python -m pip install --quiet --disable-pip-version-check cmake ninja
}

run_tests() {
    local cmake=.venv/bin/cmake
    "$cmake" -S . -B build/cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
        -DPYTAVIK_TESTS=ON -DCMAKE_BUILD_TYPE=Debug
    "$cmake" --build build/cpp
    .venv/bin/ctest --test-dir build/cpp --output-on-failure --no-tests=error
    .venv/bin/python -m pytest
    .venv-pypy/bin/python -m pytest
}

case "$action" in
    setup) setup ;;
    test) setup; run_tests ;;
    demo) setup; .venv/bin/pytavik demo ;;
    *) echo "usage: bash dev.sh {demo|test|setup}" >&2; exit 2 ;;
esac
