#!/usr/bin/env bash
# The exchange benchmark in one command, after `bash dev.sh setup`:
#   bash bench/run.sh            full run (a few minutes), table on stdout, build/bench.json
#   bash bench/run.sh --quick    smoke run
# Installs pyserial, the baseline's only dependency (for the benchmark alone),
# into .venv and .venv-pypy, then runs bench/exchange.py with the arguments
# given (see --help) and bench/network.py.
set -euo pipefail
cd "$(dirname "$0")/.."
for venv in .venv .venv-pypy; do
    if [ ! -x "$venv/bin/python" ]; then
        echo "bench: $venv is missing; run 'bash dev.sh setup' first" >&2
        exit 2
    fi
    "$venv/bin/python" -c 'import serial' 2>/dev/null ||
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check 'pyserial==3.5'
done
.venv/bin/python bench/exchange.py "$@"
# askWord through ser2net (raw and RFC 2217) beside the terminal, when
# ser2net is installed (a minute or so).
if command -v ser2net >/dev/null || [ -x /usr/sbin/ser2net ]; then
    case " $* " in
        *" --quick "*) echo; .venv/bin/python bench/network.py --quick ;;
        *) echo; .venv/bin/python bench/network.py ;;
    esac
fi
# The resident size of long loops that never collect, under both
# interpreters (a few minutes; seconds with --quick).
echo
case " $* " in
    *" --quick "*) .venv/bin/python bench/memory.py --quick ;;
    *) .venv/bin/python bench/memory.py ;;
esac
