#!/usr/bin/env bash
# Sets up all that pytavik needs on a fresh Debian machine (system packages,
# a CPython and a PyPy virtual environment with pytavik installed), then:
#   bash dev.sh demo     runs the demo against the built-in device emulator
#   bash dev.sh test     runs every test suite (see `suites` below), goes on
#                        past a failing one, and sums them up at the end
#   bash dev.sh setup    only sets up
# Each stage prints one line starting with "dev.sh:".  An environment is
# reinstalled only when the sources that go into the package have changed
# since its last install (a stamp in the environment records their hash).
set -euo pipefail
cd "$(dirname "$0")"
action=${1:-test}

# The Debian packages everything here needs: the one list (CI starts from it too).
# clang and libclang-rt-dev (its sanitizer and libFuzzer runtimes) serve the
# sanitizer build and the fuzz harnesses: fuzz/sanitize.sh, fuzz/run.sh.
system_packages=(g++ pypy3 pypy3-dev pypy3-venv libgtest-dev ccache clang libclang-rt-dev)

# The test suites of `bash dev.sh test`, one a line: "name|command".  Each runs
# from the top of the tree, whatever the others gave.
suites=(
    "C++ (ctest)|cpp_tests"
    "Python (CPython)|.venv/bin/python -m pytest"
    "Python (PyPy)|.venv-pypy/bin/python -m pytest"
    "C++ under AddressSanitizer and UndefinedBehaviorSanitizer|bash fuzz/sanitize.sh"
    "Fuzzing, 60 s a harness|bash fuzz/run.sh 60"
)

# What goes into the installed package: a change here means a reinstall.
package_sources=(pyproject.toml CMakeLists.txt src python)

# How long to wait for another installation to let go of the package lock.
package_lock_wait=300

stage() { echo "dev.sh: $*"; }

# ------------------------------------------------------------ system packages

# The locks that apt-get and dpkg take; another installation holding one of
# them makes apt-get fail at once.
package_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
               /var/cache/apt/archives/lock)

# held_lock [SUDO]: names the first package lock that another process holds
# (an fcntl lock, as apt and dpkg take them) and its holder; nothing when all are free.
held_lock() {
    ${1:-} python3 - "${package_locks[@]}" <<'EOF'
import fcntl, os, struct, sys
for path in sys.argv[1:]:
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        continue
    try:
        query = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        kind, _, _, _, pid = struct.unpack("hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, query))
    except OSError:
        continue
    finally:
        os.close(fd)
    if kind != fcntl.F_UNLCK:
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
        except OSError:
            name = "?"
        print("%s (held by process %d, %s)" % (path, pid, name))
        break
EOF
}

# wait_for_locks [SUDO]: waits, up to package_lock_wait seconds, until no other
# installation holds the package locks.
wait_for_locks() {
    local waited=0 lock
    while lock=$(held_lock "${1:-}") && [ -n "$lock" ]; do
        if [ "$waited" -ge "$package_lock_wait" ]; then
            echo "dev.sh: $lock is still held after ${package_lock_wait} s;" \
                 "try again when the other installation has finished" >&2
            return 1
        fi
        [ "$waited" -gt 0 ] || stage "waiting for another installation to release $lock (up to ${package_lock_wait} s)"
        sleep 5
        waited=$((waited + 5))
    done
}

setup_system() {
    local missing=() p
    for p in "${system_packages[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        stage "system packages present: ${system_packages[*]}"
        return
    fi
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    # DPkg::Lock::Timeout covers the moment between our check and apt-get's own lock.
    local apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60)
    wait_for_locks "$sudo"
    stage "updating the package lists (apt-get update)"
    "${apt[@]}" update
    wait_for_locks "$sudo"
    stage "installing system packages: ${missing[*]}"
    "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
}

# ------------------------------------------------------------ Python environments

# A hash of the package's sources in this tree: the tracked and the new
# (not ignored) files under package_sources, names and contents.
source_stamp() {
    package_files | sort -zu | while IFS= read -r -d '' f; do
        [ -f "$f" ] && printf '%s\0' "$f" && cat "$f"
    done | sha256sum | cut -d' ' -f1
}

package_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard -- "${package_sources[@]}"
    else
        find "${package_sources[@]}" -type f -print0
    fi
}

# venv DIR PYTHON NAME: a virtual environment with pytavik and the test tools,
# reinstalled only when the sources changed since its last install.
venv() {
    local dir=$1 python=$2 name=$3 stamp
    if [ ! -x "$dir/bin/python" ]; then
        stage "$dir: creating the $name environment"
        "$python" -m venv "$dir"
    fi
    stamp=$(source_stamp)
    if [ "$(cat "$dir/.pytavik-stamp" 2>/dev/null)" = "$stamp" ]; then
        stage "$dir: pytavik is up to date with this tree ($name)"
        return
    fi
    stage "$dir: building and installing pytavik from this tree ($name, a minute or two the first time)"
    rm -f "$dir/.pytavik-stamp"
    # -v: the build's own steps ([3/12] Building ...) show how far it is.
    "$dir/bin/python" -m pip install -v --disable-pip-version-check ".[test]"
    echo "$stamp" >"$dir/.pytavik-stamp"
}

setup() {
    setup_system
    # ccache keeps rebuilds cheap; cmake picks the launcher up from here.
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    venv .venv python3 CPython
    venv .venv-pypy pypy3 PyPy
    if [ -x .venv/bin/cmake ] && [ -x .venv/bin/ninja ]; then
        stage ".venv: cmake and ninja present for the C++ tests"
    else
        stage ".venv: installing cmake and ninja for the C++ tests"
        .venv/bin/python -m pip install --disable-pip-version-check cmake ninja
    fi
}

# ------------------------------------------------------------ test suites

cpp_tests() {
    local cmake=.venv/bin/cmake
    "$cmake" -S . -B build/cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
        -DPYTAVIK_TESTS=ON -DCMAKE_BUILD_TYPE=Debug
    "$cmake" --build build/cpp
    .venv/bin/ctest --test-dir build/cpp --output-on-failure --no-tests=error
}

run_tests() {
    local entry name command started status summary=() failed=0 passed=0
    for entry in "${suites[@]}"; do
        name=${entry%%|*}
        command=${entry#*|}
        stage "suite $name: $command"
        started=$SECONDS
        # set -e holds inside the suite, so a failing build stops it there.
        set +e
        ( set -e; eval "$command" )
        status=$?
        set -e
        if [ "$status" -eq 0 ]; then
            summary+=("passed  $name ($((SECONDS - started)) s)")
            passed=$((passed + 1))
        else
            summary+=("FAILED  $name (exit status $status, $((SECONDS - started)) s)")
            failed=$((failed + 1))
        fi
    done
    echo
    stage "summary of the test suites"
    printf '  %s\n' "${summary[@]}"
    echo "suites: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

case "$action" in
    setup) setup ;;
    test) setup; run_tests ;;
    demo) setup; stage "running the demo"; .venv/bin/pytavik demo ;;
    *) echo "usage: bash dev.sh {demo|test|setup}" >&2; exit 2 ;;
esac
