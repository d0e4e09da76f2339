#!/usr/bin/env bash
# Runs the soak (fuzz/soak.py) under CPython and then PyPy, from the .venv
# and .venv-pypy that `bash dev.sh setup` makes; arguments go to soak.py.
#
#   bash fuzz/soak.sh                  one million exchanges each
#   bash fuzz/soak.sh --calls 20000    a shorter run
#
# Exits non-zero when either run saw a wrong exchange or a leaked descriptor.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
for venv in .venv .venv-pypy; do
    if [ ! -x "$venv/bin/python" ]; then
        echo "soak: $venv not found; run 'bash dev.sh setup' first" >&2
        exit 2
    fi
    "$venv/bin/python" fuzz/soak.py "$@" || status=1
    echo
done
exit $status
