#!/usr/bin/env bash
# The test suites of `bash dev.sh test`, which has set up what they need:
#   bash tools/suites.sh [SUITE...] [-- ARGS]
# Each suite is built, then run, its whole output in build/logs/NAME.log; the
# screen gets one line per suite with its outcome, and a failed suite's log in
# full.  The closing line reads "suites: N passed, N failed".
set -euo pipefail
. "$(dirname "$0")/shell.sh" dev.sh

# The suites, in the order they run; `all` names the first seven.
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
# The two Python suites spend most of their time waiting on terminals and
# child processes, so they run side by side, and beside the others from the
# start: every suite passes on a busy machine.  A campaign takes a whole core:
# last.
background_suites=" python pypy "
final_suites=" campaign "

# How many C++ tests ctest runs at once, and how many processes each Python
# suite spreads its tests over (pytest-xdist; 0 runs them in pytest's own
# process): the tests wait on terminals, peer threads and child processes far
# more than they compute.  Builds use every core; the Python suites beside
# them mostly wait.
ctest_jobs=${CTEST_JOBS:-4}
pytest_workers=${PYTEST_WORKERS:-3}
export JOBS=${JOBS:-$(nproc)}

suite_build() {
    case $1 in
        cpp) preset_build tests ;;
        sanitize) bash fuzz/sanitize.sh --build-only ;;
        fuzz|campaign) bash fuzz/run.sh build ;;
        dist) bash tools/dist.sh && bash tools/docs.sh ;;
    esac
}

suite_run() {
    local name=$1
    shift
    case $name in
        cpp) .venv/bin/ctest --preset tests -j "$ctest_jobs" "$@" ;;
        python) .venv/bin/python -m pytest -n "$pytest_workers" --durations=20 "$@" ;;
        pypy) .venv-pypy/bin/python -m pytest -n "$pytest_workers" --durations=20 "$@" ;;
        sanitize) bash fuzz/sanitize.sh --no-build -j "$ctest_jobs" "$@" ;;
        fuzz) bash fuzz/run.sh --no-build replay "$@" ;;
        campaign) bash fuzz/run.sh --no-build "${PYTAVIK_CAMPAIGN_SECONDS:-30}" "$@" ;;
        dist) .venv/bin/python -m pytest tests/dist --durations=10 "$@" ;;
        cpplib) .venv/bin/python -m pytest tests/cpplib --durations=10 "$@" ;;
    esac
}

# suite NAME ARGS...: builds and runs a suite, its output in its log.
suite() {
    local name=$1
    shift
    { ( set -e; suite_build "$name" ) && suite_run "$name" "$@"; } >"$logs/$name.log" 2>&1 </dev/null
}

elapsed() {
    local s=$1
    if [ "$s" -ge 60 ]; then printf '%d min %02d s' $((s / 60)) $((s % 60)); else printf '%d s' "$s"; fi
}

summary=() passed=0 failed=0
# outcome NAME STATUS SECONDS: the end of the suite's line, and its log in
# full when it failed.
outcome() {
    local name=$1 status=$2 took
    took=$(elapsed "$3")
    if [ "$status" -eq 0 ]; then
        summary+=("passed  $name: ${suite_title[$name]} ($took)")
        passed=$((passed + 1))
        echo "passed ($took)"
    else
        summary+=("FAILED  $name: ${suite_title[$name]} (exit status $status, $took)")
        failed=$((failed + 1))
        echo "FAILED (exit status $status, $took); $logs/$name.log:"
        cat "$logs/$name.log"
    fi
}

selected=() args=()
while [ $# -gt 0 ]; do
    case $1 in
        --) shift; args=("$@"); break ;;
        all) selected+=("${all_suites[@]}") ;;
        *) selected+=("$1") ;;
    esac
    shift
done
[ ${#selected[@]} -gt 0 ] || selected=("${all_suites[@]}")
mkdir -p "$logs"
started=$SECONDS

# In the background only beside another suite; one alone runs as the others do.
background=" "
[ ${#selected[@]} -lt 2 ] || background=$background_suites

declare -A pid_of=() start_of=()
foreground() {
    printf '%s: %s: %s ... ' "$shell_name" "$1" "${suite_title[$1]}"
    local status=0 began=$SECONDS
    suite "$@" || status=$?
    outcome "$1" "$status" $((SECONDS - began))
}
stop_background() { local pid; for pid in "${pid_of[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_background EXIT
for name in "${selected[@]}"; do
    [[ $background == *" $name "* ]] || continue
    start_of[$name]=$SECONDS
    # Its time is taken when it ends, not when its turn to be reported comes.
    (
        status=0
        suite "$name" "${args[@]}" || status=$?
        echo "$SECONDS" >"$logs/$name.ended"
        exit "$status"
    ) &
    pid_of[$name]=$!
done
[ ${#pid_of[@]} -eq 0 ] || stage "running in the background, side by side with the rest:${background% }"
for name in "${selected[@]}"; do
    [[ $background$final_suites == *" $name "* ]] || foreground "$name" "${args[@]}"
done
for name in "${selected[@]}"; do
    [ -n "${pid_of[$name]+x}" ] || continue
    status=0
    wait "${pid_of[$name]}" || status=$?
    unset "pid_of[$name]"
    printf '%s: %s: %s ... ' "$shell_name" "$name" "${suite_title[$name]}"
    ended=$(cat "$logs/$name.ended" 2>/dev/null || echo "$SECONDS")
    rm -f "$logs/$name.ended"
    outcome "$name" "$status" $((ended - start_of[$name]))
done
trap - EXIT
for name in "${selected[@]}"; do
    [[ $final_suites != *" $name "* ]] || foreground "$name" "${args[@]}"
done

echo
stage "summary of the test suites ($(elapsed $((SECONDS - started))) in all)"
printf '  %s\n' "${summary[@]}"
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
