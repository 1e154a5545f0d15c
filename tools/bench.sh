#!/usr/bin/env bash
# Benchmark driver behind `make bench`: builds tavrik into .venv with the newest
# interpreter (or $PYTHON), installs the peers of bench/requirements.txt into
# it (each one that fails to install is skipped with a note) and runs
# bench/run.py. QUICK=1 makes a short smoke run that writes to
# bench/results/quick/ instead of bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${PYTHON:-}" ]]; then
  PYTHON=$(tools/dev.sh pythons | while read -r p; do
    echo "$("$p" -c 'import sys; print("%d %d" % sys.version_info[:2])') $p"
  done | sort -k1,1n -k2,2n | tail -1 | cut -d' ' -f3-)
fi
PYTHON="$PYTHON" tools/dev.sh build

venv=$(readlink -f .venv)
stamp="$venv/.bench-deps"
if [[ ! -f "$stamp" || bench/requirements.txt -nt "$stamp" ]]; then
  echo "== installing the benchmark peers into .venv"
  if ! "$venv/bin/python" -m pip install -q -r bench/requirements.txt; then
    while read -r req; do
      req=${req%%#*}; req=${req// /}
      [[ -n "$req" ]] || continue
      "$venv/bin/python" -m pip install -q "$req" ||
        echo "note: $req could not be installed; it is left out of the benchmark"
    done < bench/requirements.txt
  fi
  touch "$stamp"
fi

args=()
[[ -n "${QUICK:-}" && "${QUICK}" != 0 ]] && args+=(--quick)
"$venv/bin/python" bench/run.py "${args[@]}" "$@"
# Then the decoding floor: tavrik.loadb against a replay of the interpreter
# calls it makes (bench/floor.py).
exec "$venv/bin/python" bench/floor.py "${args[@]}"
