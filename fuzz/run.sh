#!/usr/bin/env bash
# Builds the libFuzzer harnesses in build/fuzz and runs them, one after the
# other, printing one line per harness before it starts and one with its
# outcome.  Exits non-zero when any harness finds something (a crash, a
# sanitizer report, a broken invariant, a hang or a leak).
#
#   bash fuzz/run.sh replay             each harness runs its committed seeds
#                                       once (deterministic; `bash dev.sh test`)
#   bash fuzz/run.sh 30                 a campaign: 30 s each (CI)
#   bash fuzz/run.sh 3600               the long campaign
#   bash fuzz/run.sh 60 transaction     only some: codec, stream, telnet, transaction
#   bash fuzz/run.sh build              only build them
#   bash fuzz/run.sh --no-build replay  without building first (dev.sh has)
#
# A campaign's working corpus grows under build/fuzz/corpus/HARNESS (kept
# between runs, never committed); the committed seeds in fuzz/seeds/HARNESS
# are only read.  Findings go to build/fuzz/findings/HARNESS, the full output
# of a run to build/fuzz/HARNESS.log.  Replay a finding with
#   PYTAVIK_FUZZ_SHOW=1 build/fuzz/HARNESS_fuzz FILE
# Needs clang and its runtime (Debian: clang libclang-rt-dev, which
# `bash dev.sh setup` installs) and the .venv that dev.sh makes (cmake, ninja).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: bash fuzz/run.sh [--no-build] {SECONDS|replay|build} [codec|stream|telnet|transaction ...]" >&2
    exit 2
}

build_first=1
if [ "${1:-}" = --no-build ]; then
    build_first=
    shift
fi
mode=${1:-}
shift || true
case $mode in
    replay|build) ;;
    *) [[ $mode =~ ^[0-9]+$ ]] && [ "$mode" -gt 0 ] || usage ;;
esac
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(codec stream telnet transaction)
for h in "${harnesses[@]}"; do
    [ -d "fuzz/seeds/$h" ] || { echo "fuzz: no harness '$h'" >&2; exit 2; }
done

. tools/shell.sh fuzz
check_clang
build=build/fuzz
if [ -n "$build_first" ]; then
    echo "fuzz: building the harnesses in $build (clang, ASan and UBSan, ${JOBS:-1} at a time; log in $logs/fuzz-build.log)"
    quiet "$logs/fuzz-build.log" preset_build fuzz ${CXX_CLANG:+"-DCMAKE_CXX_COMPILER=$CXX_CLANG"}
fi
[ "$mode" != build ] || exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# report HARNESS STATUS LOG WHAT: the outcome line of a harness.
report() {
    local h=$1 rc=$2 log=$3 what=$4 found reason
    if [ "$rc" -eq 0 ]; then
        printf 'fuzz: %-12s %s: no finding\n' "$h" "$what"
        return 0
    fi
    reason=$(grep -m1 -E 'invariant broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|fake line:' "$log" || true)
    found=$(sed -n 's/.*Test unit written to //p' "$log" | head -n 1)
    printf 'fuzz: %-12s FINDING (%s): %s\n' "$h" "$what" "${reason:-exit status $rc}"
    printf 'fuzz: %-12s input: %s (output in %s)\n' "" "${found:-see log}" "$log"
    return 1
}

status=0
for h in "${harnesses[@]}"; do
    log=$build/$h.log
    findings=$build/findings/$h
    mkdir -p "$findings"
    # A harness's own dictionary where it has one, the framing's otherwise.
    dict=fuzz/$h.dict
    [ -f "$dict" ] || dict=fuzz/slip.dict
    rc=0
    if [ "$mode" = replay ]; then
        # Each committed seed once, as a file: the same inputs every run.
        seeds=("fuzz/seeds/$h"/*)
        "$build/${h}_fuzz" -timeout=10 -rss_limit_mb=2048 "${seeds[@]}" >"$log" 2>&1 || rc=$?
        report "$h" "$rc" "$log" "${#seeds[@]} seeds replayed" || status=1
        continue
    fi
    corpus=$build/corpus/$h
    mkdir -p "$corpus"
    echo "fuzz: $h: fuzzing for $mode s (output in $log)"
    # -timeout: a single input runs in microseconds on the virtual clock, so
    # seconds mean a loop that does not end.
    "$build/${h}_fuzz" -max_total_time="$mode" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -dict="$dict" -print_final_stats=1 \
        -artifact_prefix="$findings/" "$corpus" "fuzz/seeds/$h" >"$log" 2>&1 || rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    inputs=$(find "$corpus" -type f | wc -l)
    [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    report "$h" "$rc" "$log" "${execs:-?} executions in ${mode} s (${rate:-?}/s), corpus $inputs" || status=1
done
exit "$status"
