#!/usr/bin/env bash
# Runs a short workload over every entry point (tools/leak_workload.py) under
# valgrind's memcheck, with the normal build of tavrik (tools/dev.sh build).
#   tools/valgrind.sh [repeats]        (default 1)
# Fails on any memory error (invalid read or write, use of uninitialised
# values, bad free) and on any definitely lost block whose allocation stack
# passes through tavrik; the interpreter's own blocks lost at exit are ignored.
# The full report is build/valgrind.log.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/dev.sh build >/dev/null
mkdir -p build
log=build/valgrind.log
status=0
PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=99 --errors-for-leak-kinds=none \
  --leak-check=full --show-leak-kinds=definite --num-callers=40 --log-file="$log" \
  .venv/bin/python tools/leak_workload.py "${1:-1}" || status=$?
grep -E "ERROR SUMMARY|definitely lost:" "$log" | sed 's/^==[0-9]*== *//'
.venv/bin/python tools/lsan_filter.py --valgrind "$log" || status=1
exit $status
