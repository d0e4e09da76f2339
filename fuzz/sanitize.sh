#!/usr/bin/env bash
# Builds the core and the whole C++ test suite with clang's AddressSanitizer
# and UndefinedBehaviorSanitizer in build/asan, and runs the suite with ctest.
# Any report fails the run.
#
#   bash fuzz/sanitize.sh [ctest arguments...]     e.g. -R Timer, -j 4
#   bash fuzz/sanitize.sh --build-only              only build
#   bash fuzz/sanitize.sh --no-build [ctest arguments...]   only run (dev.sh has built)
#
# Needs clang and its runtime (Debian: clang libclang-rt-dev, which
# `bash dev.sh setup` installs) and the .venv that dev.sh makes (cmake, ninja).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/shell.sh sanitize
check_clang

build_first=1 run=1
case ${1:-} in
    --build-only) run= ; shift ;;
    --no-build) build_first= ; shift ;;
esac
if [ -n "$build_first" ]; then
    echo "sanitize: building the core and the C++ tests in build/asan (clang, ASan and UBSan, ${JOBS:-1} at a time)"
    preset_build sanitize ${CXX_CLANG:+"-DCMAKE_CXX_COMPILER=$CXX_CLANG"}
fi
[ -n "$run" ] || exit 0

# Every report ends the test process with a failure: errors abort at once
# (-fno-sanitize-recover), leaks fail the exit status.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:abort_on_error=1}
"$(tool ctest)" --preset sanitize "$@"
