#!/usr/bin/env bash
# pytavik's one command for setting up and testing on a Debian machine.
#
#   bash dev.sh demo                      the light start: a C++ compiler and .venv
#                                         (CPython) with pytavik, then the demo
#   bash dev.sh test [SUITE...] [-- ARGS] everything the tests need, then the test
#                                         suites (all, or those named; tools/suites.sh)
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
# their hash), so a second run starts at once.  The build configurations of
# the C++ core are CMakePresets.json's.
set -euo pipefail
. "$(dirname "$0")/tools/shell.sh" dev.sh

# The Debian packages, one list per need (CI starts from them too).
# The demo: a C++ compiler and CPython's headers and venv module.
demo_packages=(g++ python3-dev python3-venv)
# The tests besides: ccache for cheap rebuilds; PyPy with its headers;
# GoogleTest; clang and its sanitizer and libFuzzer runtimes for
# fuzz/sanitize.sh and fuzz/run.sh; ser2net and socat, serial lines over the
# network for the network tests; pkgconf (pkg-config) for the C++ library's;
# mosquitto, the MQTT broker that `pytavik poll --mqtt` publishes to in its tests;
# zsh, which loads `pytavik completion zsh` in its test (bash is there already).
test_packages=(ccache pypy3 pypy3-dev pypy3-venv libgtest-dev clang libclang-rt-dev ser2net socat pkgconf mosquitto zsh)
# `dist` and `docs` besides the demo's: PyPy with its headers, ccache.
dist_packages=(ccache pypy3 pypy3-dev pypy3-venv)

# What goes into the installed package: a change here means a reinstall.
package_sources=(pyproject.toml CMakeLists.txt src python)

usage() {
    cat <<'EOF'
usage: bash dev.sh COMMAND

  demo                        set up only what the demo needs (a C++ compiler and the
                              CPython environment .venv with pytavik), then run the demo
  test [SUITE...] [-- ARGS]   set up everything the tests need, then run the test suites:
                              all of them, or those named; ARGS go to each named suite's
                              runner (pytest, ctest, or fuzz harness names).  One line a
                              suite; each suite's whole output in build/logs/SUITE.log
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

# A hash of the package's sources in this tree: the tracked and the new
# (not ignored) files under package_sources, names and contents.
source_hash() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard -- "${package_sources[@]}"
    else
        find "${package_sources[@]}" -type f -print0
    fi | sort -zu | while IFS= read -r -d '' f; do
        [ -f "$f" ] && printf '%s\0' "$f" && cat "$f"
    done | sha256sum | cut -d' ' -f1
}

# venv DIR PYTHON NAME: a virtual environment with pytavik, reinstalled only
# when the sources changed since its last install.
venv() {
    local dir=$1 python=$2 name=$3 log=$logs/pip-${1#.}.log
    [ -x "$dir/bin/python" ] || stage "$dir: creating the $name environment"
    hashed_venv "$dir" "$python" pytavik "$(source_hash)" "$dir: pytavik is up to date with this tree ($name)" \
        install "$dir: building and installing pytavik from this tree ($name, a minute or two the first time; pip's output in $log)" \
        "$log" "$dir/bin/python" .
}

# tools DIR NAME REQUIREMENT...: the tools the tests use, installed into DIR
# once (and again when the list changes).
tools() {
    local dir=$1 name=$2 log=$logs/pip-${1#.}-tools.log
    shift 2
    hashed_venv "$dir" "$dir/bin/python" tools "$(printf '%s\n' "$@" | sha256sum | cut -d' ' -f1)" \
        "$dir: test tools present ($name)" \
        install "$dir: installing the test tools ($name): $* (pip's output in $log)" "$log" "$dir/bin/python" "$@"
}

# install STAGE LOG PYTHON ARGS...: says STAGE, then pip install ARGS.
install() {
    stage "$1"
    shift
    pip_install "$@"
}

# The test tools of pyproject.toml's `test` extra, one a line.
test_requirements() {
    .venv/bin/python -c 'import tomllib; print("\n".join(
        tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))'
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

case "${1:-}" in
    setup) setup_tests pypy ;;
    test)
        shift
        names=()
        for name in "$@"; do
            [ "$name" != -- ] || break
            case " cpp cpplib python pypy sanitize fuzz dist all campaign " in
                *" $name "*) names+=("$name") ;;
                *) echo "dev.sh: no suite '$name'; the suites are cpp cpplib python pypy sanitize fuzz dist campaign (and all)" >&2
                   exit 2 ;;
            esac
        done
        case " ${names[*]} " in
            *" pypy "*|*" all "*|"  ") setup_tests pypy ;;
            *) setup_tests ;;
        esac
        exec bash tools/suites.sh "$@" ;;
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
    pid=$(pytavik emulate --link /tmp/bus --detach)
    pytavik ask data 1 0x16 --port /tmp/bus
    kill $pid
EOF
        exit "$status" ;;
    fuzz)
        shift
        [ $# -gt 0 ] || { usage >&2; exit 2; }
        setup_tests
        JOBS=${JOBS:-$(nproc)} exec bash fuzz/run.sh "$@" ;;
    dist) system_packages "${demo_packages[@]}" "${dist_packages[@]}"; use_ccache; exec bash tools/dist.sh ;;
    docs) system_packages "${demo_packages[@]}" "${dist_packages[@]}"; use_ccache; exec bash tools/docs.sh ;;
    ""|-h|--help|help) usage ;;
    *) usage >&2; exit 2 ;;
esac
