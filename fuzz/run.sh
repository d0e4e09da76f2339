#!/usr/bin/env bash
# Builds the libFuzzer harnesses in build/fuzz and runs each for SECONDS,
# one after the other, printing one line per harness.  Exits non-zero when
# any harness finds something (a crash, a sanitizer report, a broken
# invariant, a hang or a leak).
#
#   bash fuzz/run.sh 60                 about a minute each (CI)
#   bash fuzz/run.sh 3600               the long campaign
#   bash fuzz/run.sh 60 transaction     only some: codec, stream, transaction
#
# The working corpus grows under build/fuzz/corpus/HARNESS (kept between
# runs, never committed); the committed seeds in fuzz/seeds/HARNESS are only
# read.  Findings go to build/fuzz/findings/HARNESS, the full output of a run
# to build/fuzz/HARNESS.log.  Replay a finding with
#   PYTAVIK_FUZZ_SHOW=1 build/fuzz/HARNESS_fuzz FILE
# Needs clang and its runtime (Debian: clang libclang-rt-dev, which
# `bash dev.sh setup` installs) and the .venv that dev.sh makes (cmake, ninja).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: bash fuzz/run.sh SECONDS [codec|stream|transaction ...]" >&2
    exit 2
fi
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(codec stream transaction)
for h in "${harnesses[@]}"; do
    [ -d "fuzz/seeds/$h" ] || { echo "fuzz: no harness '$h'" >&2; exit 2; }
done

source fuzz/tools.sh
build=build/fuzz
mkdir -p "$build"
"$cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=Debug \
    -DPYTAVIK_FUZZ=ON >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
"$cmake" --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
    { cat "$build/build.log"; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for h in "${harnesses[@]}"; do
    corpus=$build/corpus/$h
    findings=$build/findings/$h
    log=$build/$h.log
    mkdir -p "$corpus" "$findings"
    rc=0
    # -timeout: a single input runs in microseconds on the virtual clock, so
    # seconds mean a loop that does not end.
    "$build/${h}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -dict=fuzz/slip.dict -print_final_stats=1 \
        -artifact_prefix="$findings/" "$corpus" "fuzz/seeds/$h" >"$log" 2>&1 || rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    inputs=$(find "$corpus" -type f | wc -l)
    [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    found=$(sed -n 's/.*Test unit written to //p' "$log" | head -n 1)
    if [ "$rc" -eq 0 ]; then
        printf '%-12s %10s executions in %ss (%s/s), corpus %s: no finding\n' \
            "$h" "${execs:-?}" "$seconds" "${rate:-?}" "$inputs"
    else
        status=1
        reason=$(grep -m1 -E 'invariant broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|fake line:' "$log" || true)
        printf '%-12s FINDING after %s executions: %s\n%-12s input: %s (output in %s)\n' \
            "$h" "${execs:-?}" "${reason:-exit status $rc}" "" "${found:-see log}" "$log"
    fi
done
exit "$status"
