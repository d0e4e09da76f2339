#!/usr/bin/env bash
# pytavik's one command for setting up and testing on a Debian machine.
#
#   bash dev.sh demo                      the light start: a C++ compiler and .venv
#                                         (CPython) with pytavik, then the demo
#   bash dev.sh test [SUITE...] [-- ARGS] everything the tests need, then the test
#                                         suites (all, or those named), ARGS passed on
#   bash dev.sh fuzz SECONDS [HARNESS...] a fuzzing campaign (fuzz/run.sh)
#   bash dev.sh setup                     everything the tests need, no test run
#   bash dev.sh dist                      the sdist and the wheels, into dist/ (tools/dist.sh)
#   bash dev.sh docs                      the documentation site, into build/docs (tools/docs.sh)
#
# Each stage prints one line starting with "dev.sh:" before it starts; pip's
# output goes to a log file under build/logs named on that line, and only the
# build's own progress ([3/12] Building ...) reaches the screen.  An
# environment is reinstalled only when the sources that go into the package
# have changed since its last install (a stamp in the environment records
# their hash), so a second run starts at once.
set -euo pipefail
cd "$(dirname "$0")"

# The Debian packages, one list per need (CI starts from them too).
# The demo: a C++ compiler and CPython's headers and venv module.
demo_packages=(g++ python3-dev python3-venv)
# The tests besides: ccache for cheap rebuilds; PyPy with its headers;
# GoogleTest; clang and its sanitizer and libFuzzer runtimes for
# fuzz/sanitize.sh and fuzz/run.sh; ser2net and socat, serial lines over the
# network for the network tests; pkgconf (pkg-config) for the C++ library's;
# mosquitto, the MQTT broker that `pytavik poll --mqtt` publishes to in its tests.
test_packages=(ccache pypy3 pypy3-dev pypy3-venv libgtest-dev clang libclang-rt-dev ser2net socat pkgconf mosquitto)
# `dist` and `docs` besides the demo's: PyPy with its headers, ccache.
dist_packages=(ccache pypy3 pypy3-dev pypy3-venv)

# The test suites, in the order they are listed; `all` names the first seven.
all_suites=(cpp cpplib python pypy sanitize fuzz dist)
declare -A suite_title=(
    [cpp]="C++ (ctest)"
    [cpplib]="the core installed as a C++ library, the example built against it (pytest tests/cpplib)"
    [python]="Python under CPython (pytest)"
    [pypy]="Python under PyPy (pytest)"
    [sanitize]="C++ under AddressSanitizer and UndefinedBehaviorSanitizer (ctest)"
    [fuzz]="fuzz harnesses replaying their committed seeds"
    [dist]="the wheels and the sdist installed and tried, the documentation site (pytest tests/dist)"
    [campaign]="fuzzing campaign, ${PYTAVIK_CAMPAIGN_SECONDS:-30} s a harness"
)
# Suites that run in the background, side by side, once the others have run
# one after the other in the foreground.  Their output goes to
# build/logs/NAME.log and is printed whole when they fail.  The two Python
# suites spend most of their time waiting on terminals and child processes,
# so two cores carry both at once.
background_suites=" python pypy "
# Suites that run last, after the background ones: a campaign takes a whole
# core for its time.
final_suites=" campaign "

# What goes into the installed package: a change here means a reinstall.
package_sources=(pyproject.toml CMakeLists.txt src python)

# How long to wait for another installation to let go of the package lock.
package_lock_wait=300

logs=build/logs

stage() { echo "dev.sh: $*"; }

usage() {
    cat <<'EOF'
usage: bash dev.sh COMMAND

  demo                        set up only what the demo needs (a C++ compiler and the
                              CPython environment .venv with pytavik), then run the demo
  test [SUITE...] [-- ARGS]   set up everything the tests need, then run the test suites:
                              all of them, or those named; ARGS go to each named suite's
                              runner (pytest, ctest, or fuzz harness names)
  fuzz SECONDS [HARNESS...]   a fuzzing campaign: each harness (codec, stream,
                              telnet, transaction) for SECONDS
  setup                       set up everything the tests need, run nothing
  dist                        build the sdist and the CPython and PyPy wheels into dist/,
                              repaired by auditwheel and checked (tools/dist.sh)
  docs                        build the documentation site into build/docs (tools/docs.sh)

suites: cpp        the C++ tests (ctest)
        cpplib     the plain CMake build of the core (no Python) installed into a temporary
                   prefix; the example in examples/cpp built against it with find_package
                   and with pkg-config and run on the emulator; each installed header
                   compiled alone under g++ and clang++
        python     the Python tests under CPython (pytest)
        pypy       the Python tests under PyPy (pytest)
        sanitize   the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer
        fuzz       each fuzz harness replaying its committed seeds (fuzz/seeds)
        dist       builds dist/ and build/docs (as `dist` and `docs` do), then installs
                   each wheel where no compiler is found and tries it on the emulator,
                   builds the sdist, and checks every public name is in the reference
        all        the seven above (the default)
        campaign   a fuzzing campaign of PYTAVIK_CAMPAIGN_SECONDS (30) s a harness

examples: bash dev.sh test python -- -k stream
          bash dev.sh test cpp sanitize -- -R Timer
          bash dev.sh fuzz 600 transaction
EOF
}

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

# system_packages PACKAGE...: installs those of them that are missing.
system_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        stage "system packages present: $*"
        return
    fi
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    mkdir -p "$logs"
    local log=$logs/apt.log
    # DPkg::Lock::Timeout covers the moment between our check and apt-get's own lock.
    local apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60)
    wait_for_locks "$sudo"
    stage "updating the package lists (apt-get update; output in $log)"
    "${apt[@]}" update >"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
    wait_for_locks "$sudo"
    stage "installing system packages: ${missing[*]} (output in $log)"
    "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
        { tail -n 30 "$log" >&2; return 1; }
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

# quiet_pip LOG PYTHON ARGS...: pip with its whole output in LOG; the screen
# gets only the build's progress lines.  On failure, the end of the log.
quiet_pip() {
    local log=$1 python=$2
    shift 2
    mkdir -p "$logs"
    local status=0
    # -v: the build's own steps ([3/12] Building ...) are in pip's output.
    "$python" -m pip install -v --disable-pip-version-check "$@" 2>&1 |
        tee "$log" | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; } || status=$?
    if [ "$status" -ne 0 ]; then
        echo "dev.sh: pip failed (exit status $status); the end of $log:" >&2
        tail -n 40 "$log" >&2
        return "$status"
    fi
}

# venv DIR PYTHON NAME: a virtual environment with pytavik, reinstalled only
# when the sources changed since its last install.
venv() {
    local dir=$1 python=$2 name=$3 stamp log
    log=$logs/pip-${dir#.}.log
    if [ ! -x "$dir/bin/python" ]; then
        stage "$dir: creating the $name environment"
        "$python" -m venv "$dir"
    fi
    stamp=$(source_stamp)
    if [ "$(cat "$dir/.pytavik-stamp" 2>/dev/null)" = "$stamp" ]; then
        stage "$dir: pytavik is up to date with this tree ($name)"
        return
    fi
    stage "$dir: building and installing pytavik from this tree ($name, a minute or two the first time; pip's output in $log)"
    rm -f "$dir/.pytavik-stamp"
    quiet_pip "$log" "$dir/bin/python" .
    echo "$stamp" >"$dir/.pytavik-stamp"
}

# The test tools of pyproject.toml's `test` extra, one a line.
test_requirements() {
    .venv/bin/python - <<'EOF'
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["test"]))
EOF
}

# tools DIR NAME REQUIREMENT...: the tools the tests use, installed into DIR
# once (and again when the list changes).
tools() {
    local dir=$1 name=$2 stamp log
    shift 2
    log=$logs/pip-${dir#.}-tools.log
    stamp=$(printf '%s\n' "$@" | sha256sum | cut -d' ' -f1)
    if [ "$(cat "$dir/.tools-stamp" 2>/dev/null)" = "$stamp" ]; then
        stage "$dir: test tools present ($name)"
        return
    fi
    stage "$dir: installing the test tools ($name): $* (pip's output in $log)"
    quiet_pip "$log" "$dir/bin/python" "$@"
    echo "$stamp" >"$dir/.tools-stamp"
}

use_ccache() {
    # ccache keeps rebuilds cheap, also in a clone in another folder (CI):
    # paths under the tree are hashed relative to it.
    if command -v ccache >/dev/null; then
        export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
        export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
        export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    fi
}

setup_demo() {
    system_packages "${demo_packages[@]}"
    use_ccache
    venv .venv python3 CPython
}

# setup_tests [pypy]: everything the test suites need; PyPy's environment
# only when asked for.
setup_tests() {
    system_packages "${demo_packages[@]}" "${test_packages[@]}"
    use_ccache
    venv .venv python3 CPython
    local requirements
    mapfile -t requirements < <(test_requirements)
    tools .venv CPython "${requirements[@]}" cmake ninja
    if [ "${1:-}" = pypy ]; then
        venv .venv-pypy pypy3 PyPy
        tools .venv-pypy PyPy "${requirements[@]}"
    fi
}

# ------------------------------------------------------------ test suites

# A build step says what it builds first; configure's output goes to a log,
# the build's progress to the screen.
cpp_build() {
    local build=build/cpp
    stage "building the C++ tests in $build (g++, Debug; configure log in $build.configure.log)"
    mkdir -p build
    .venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
        -DPYTAVIK_TESTS=ON -DPYTAVIK_LIBRARY=OFF -DCMAKE_BUILD_TYPE=Debug >"$build.configure.log" 2>&1 ||
        { cat "$build.configure.log"; return 1; }
    .venv/bin/cmake --build "$build" -j "$(jobs_for_builds)"
}

# Nothing else runs while the builds run, so both cores build.
jobs_for_builds() { echo "${JOBS:-$(nproc)}"; }

# How many C++ tests ctest runs at once, and how many processes each Python
# suite spreads its tests over (pytest-xdist; 0 runs them in pytest's own
# process): the tests wait on terminals, peer threads and child processes far
# more than they compute.
ctest_jobs=${CTEST_JOBS:-4}
pytest_workers=${PYTEST_WORKERS:-3}

suite_build() {
    case $1 in
        cpp) cpp_build ;;
        sanitize) JOBS=$(jobs_for_builds) bash fuzz/sanitize.sh --build-only ;;
        fuzz|campaign) JOBS=$(jobs_for_builds) bash fuzz/run.sh build ;;
        dist) bash tools/dist.sh && bash tools/docs.sh ;;
        *) ;;
    esac
}

# suite_run NAME ARGS...: runs a suite that is built, in place of the
# subshell it is called in (so that its process id is the runner's).
suite_run() {
    local name=$1
    shift
    case $name in
        cpp) exec .venv/bin/ctest --test-dir build/cpp --output-on-failure --no-tests=error -j "$ctest_jobs" "$@" ;;
        python) exec .venv/bin/python -m pytest -n "$pytest_workers" --durations=20 "$@" ;;
        pypy) exec .venv-pypy/bin/python -m pytest -n "$pytest_workers" --durations=20 "$@" ;;
        sanitize) exec bash fuzz/sanitize.sh --no-build -j "$ctest_jobs" "$@" ;;
        fuzz) exec bash fuzz/run.sh --no-build replay "$@" ;;
        campaign) exec bash fuzz/run.sh --no-build "${PYTAVIK_CAMPAIGN_SECONDS:-30}" "$@" ;;
        dist) exec .venv/bin/python -m pytest tests/dist --durations=10 "$@" ;;
        cpplib) exec .venv/bin/python -m pytest tests/cpplib --durations=10 "$@" ;;
    esac
}

# elapsed SECONDS: "4 min 05 s" or "37 s".
elapsed() {
    local s=$1
    if [ "$s" -ge 60 ]; then printf '%d min %02d s' $((s / 60)) $((s % 60)); else printf '%d s' "$s"; fi
}

summary=()
passed=0
failed=0

# note NAME STATUS SECONDS: records a suite's outcome for the summary.
note() {
    local name=$1 status=$2 took
    took=$(elapsed "$3")
    if [ "$status" -eq 0 ]; then
        summary+=("passed  $name: ${suite_title[$name]} ($took)")
        passed=$((passed + 1))
    else
        summary+=("FAILED  $name: ${suite_title[$name]} (exit status $status, $took)")
        failed=$((failed + 1))
    fi
}

background_pids=()
stop_background() {
    local pid
    for pid in "${background_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}

# run_tests SUITE... [-- ARGS]
run_tests() {
    local selected=() args=() name started=$SECONDS
    while [ $# -gt 0 ]; do
        case $1 in
            --) shift; args=("$@"); break ;;
            all) selected+=("${all_suites[@]}") ;;
            *)
                if [ -z "${suite_title[$1]+x}" ]; then
                    echo "dev.sh: no suite '$1'; the suites are ${all_suites[*]} campaign (and all)" >&2
                    exit 2
                fi
                selected+=("$1") ;;
        esac
        shift
    done
    [ ${#selected[@]} -gt 0 ] || selected=("${all_suites[@]}")

    if [[ " ${selected[*]} " == *" pypy "* ]]; then setup_tests pypy; else setup_tests; fi

    # First every build, one after the other, so that the suites then run
    # side by side on a machine that does nothing else.  A suite whose build
    # fails is reported and not run.
    local to_run=() started_build
    for name in "${selected[@]}"; do
        started_build=$SECONDS
        if ( set -e; suite_build "$name" ); then
            to_run+=("$name")
        else
            note "$name" 1 $((SECONDS - started_build))
            stage "suite $name: its build failed"
        fi
    done

    # Side by side only when there are two to run; one alone runs on the screen.
    local side_by_side=0 background=" "
    for name in "${to_run[@]}"; do
        [[ $background_suites != *" $name "* ]] || side_by_side=$((side_by_side + 1))
    done
    [ "$side_by_side" -lt 2 ] || background=$background_suites

    # The foreground suites first, one after the other, on the screen: the
    # C++ tests under the sanitizers time their waits and a fuzzing campaign
    # takes a whole core, so they run on a machine that does nothing else.
    local status
    local -A pid_of=() start_of=()
    foreground() {
        stage "suite $1: ${suite_title[$1]}"
        start_of[$1]=$SECONDS
        status=0
        ( set -e; suite_run "$1" "${args[@]}" ) || status=$?
        note "$1" "$status" $((SECONDS - start_of[$1]))
    }
    for name in "${to_run[@]}"; do
        [[ $background$final_suites != *" $name "* ]] || continue
        foreground "$name"
    done

    # Then the background suites, side by side, each into its log.
    mkdir -p "$logs"
    trap stop_background EXIT
    for name in "${to_run[@]}"; do
        [[ $background == *" $name "* ]] || continue
        stage "suite $name: ${suite_title[$name]}, side by side with the others (output in $logs/$name.log)"
        start_of[$name]=$SECONDS
        suite_run "$name" "${args[@]}" >"$logs/$name.log" 2>&1 </dev/null &
        pid_of[$name]=$!
        background_pids+=($!)
    done

    # Then the background suites' outcomes: pytest's summary, or the whole
    # log when the suite failed.
    for name in "${to_run[@]}"; do
        [ -n "${pid_of[$name]+x}" ] || continue
        status=0
        wait "${pid_of[$name]}" || status=$?
        note "$name" "$status" $((SECONDS - start_of[$name]))
        if [ "$status" -eq 0 ]; then
            stage "suite $name passed; the end of $logs/$name.log:"
            tail -n 1 "$logs/$name.log"
        else
            stage "suite $name FAILED (exit status $status); $logs/$name.log:"
            cat "$logs/$name.log"
        fi
    done
    trap - EXIT

    # And last the final ones.
    for name in "${to_run[@]}"; do
        [[ $final_suites != *" $name "* ]] || foreground "$name"
    done

    echo
    stage "summary of the test suites ($(elapsed $((SECONDS - started))) in all)"
    printf '  %s\n' "${summary[@]}"
    echo "suites: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

case "${1:-}" in
    setup) setup_tests pypy ;;
    test) shift; run_tests "$@" ;;
    demo)
        setup_demo
        stage "running the demo (pytavik demo)"
        status=0
        .venv/bin/pytavik demo || status=$?
        cat <<'EOF'

dev.sh: the command line is .venv/bin/pytavik; run it as
    .venv/bin/pytavik --help
or put it on the PATH of this shell first:
    source .venv/bin/activate
    pytavik emulate --link /tmp/bus &
    pytavik ask data 1 0x16 --port /tmp/bus
EOF
        exit "$status" ;;
    fuzz)
        shift
        [ $# -gt 0 ] || { usage >&2; exit 2; }
        setup_tests
        JOBS=$(jobs_for_builds) bash fuzz/run.sh "$@" ;;
    dist) system_packages "${demo_packages[@]}" "${dist_packages[@]}"; use_ccache; bash tools/dist.sh ;;
    docs) system_packages "${demo_packages[@]}" "${dist_packages[@]}"; use_ccache; bash tools/docs.sh ;;
    ""|-h|--help|help) usage ;;
    *) usage >&2; exit 2 ;;
esac
