#!/usr/bin/env bash
# Where an exchange's instructions go: valgrind's callgrind counts the
# instructions of a loop of pytavik calls (user space only: the system calls'
# own work in the kernel is not counted), which is repeatable on a loaded
# machine where timings are not.
#
#   bash bench/profile.sh [PYTHON] [OPS...]     default: .venv/bin/python askWord readData
#
# Per operation it runs the loop twice (N1 and N2 calls) and prints the
# instructions per call, (I(N2) - I(N1)) / (N2 - N1), then the functions with
# the largest inclusive and self counts per call, found the same way
# (bench/callgrind_diff.py).  The callgrind
# files stay in build/profile/ for callgrind_annotate or kcachegrind.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-.venv/bin/python}
shift || true
ops=("$@")
[ ${#ops[@]} -gt 0 ] || ops=(askWord readData)
n1=${PROFILE_N1:-2000}
n2=${PROFILE_N2:-22000}
command -v valgrind >/dev/null || { echo "profile: valgrind is missing (apt-get install valgrind)" >&2; exit 2; }
"$python" -c 'import sys; sys.path.insert(0, "bench"); import processes; processes.build_tools("build/bench")'
out=build/profile
mkdir -p "$out"
tag=$(basename "$(dirname "$(dirname "$python")")")
tag=${tag#.}

for op in "${ops[@]}"; do
    for n in "$n1" "$n2"; do
        valgrind --tool=callgrind --callgrind-out-file="$out/$tag-$op-$n.out" \
            "$python" bench/profile_loop.py build/bench/device "$op" "$n" 2>"$out/$tag-$op-$n.log"
    done
    echo "== $op under $python"
    python3 bench/callgrind_diff.py "$out/$tag-$op-$n1.out" "$n1" "$out/$tag-$op-$n2.out" "$n2" \
        --top "${PROFILE_TOP:-30}"
    echo
done
