#!/usr/bin/env bash
# Runs the atheris fuzz targets of fuzz/fuzz_tavrik.py against a sanitized build.
#   tools/fuzz.sh [TARGET...]        targets: decode fragment encode (default: all)
# FUZZ_SECONDS   time per target (default 300)
# PYTHON         interpreter (default: the newest one tools/dev.sh finds)
# FUZZ_CXX       gcc to use gcc even when clang is installed
#
# tavrik is built into .venv-fuzz or .venv-fuzz-gcc (build dir under build/fuzz) with AddressSanitizer
# and UndefinedBehaviorSanitizer. With clang on the PATH it is also built with
# -fsanitize=fuzzer-no-link, so libFuzzer sees the coverage of the C++ code and
# atheris's own ASan+libFuzzer runtime is preloaded; with only gcc, the
# extension is sanitized but not coverage-instrumented (the fuzzer is then
# guided by the Python harness alone), and gcc's runtimes are preloaded.
# atheris is installed into .venv-fuzz only.
#
# The seed corpus is the conformance suite, read in place; new inputs go to
# build/fuzz/corpus-TARGET, crashes to build/fuzz/crash-TARGET-*. Each crash
# found is turned into a regression case in tests/.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/venv.sh

seconds=${FUZZ_SECONDS:-300}
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(decode fragment encode)
seeds=../shared/data/conformance/test_parsing
py=${PYTHON:-$(tools/dev.sh pythons | tail -n 1)}
out=build/fuzz
mkdir -p "$out"

clang=""
if [[ "${FUZZ_CXX:-}" != gcc ]]; then
  for c in clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then clang=$(command -v "$c"); break; fi
  done
fi
venv=.venv-fuzz
[[ -n "$clang" ]] || venv=.venv-fuzz-gcc

ensure_venv "$py" "$venv" atheris

common="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
if [[ -n "$clang" ]]; then
  mode="clang ($clang), coverage-instrumented"
  # The runtime that atheris ships has no handler for the function-type check.
  flags="$common -fno-sanitize=function -fsanitize=fuzzer-no-link"
  compiler=(-C "cmake.define.CMAKE_CXX_COMPILER=$clang" -C cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF)
  preload="$("$venv/bin/python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
else
  mode="gcc, sanitized without coverage instrumentation"
  flags="$common"
  compiler=()
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
fi
install_tavrik "$venv" "$flags" -C build-dir="$out/cmake-$venv" -C cmake.build-type=RelWithDebInfo \
  "${compiler[@]}" -C "cmake.define.TAVRIK_EXTRA_FLAGS=$flags"

echo "== fuzzing with $mode, ${seconds}s per target"
status=0
for target in "${targets[@]}"; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  echo "== target $target"
  log="$out/log-$target.txt"
  if env LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
      ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=0" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
      "$venv/bin/python" fuzz/fuzz_tavrik.py "$target" \
        -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=131072 \
        -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$out/crash-$target-" -dict=fuzz/json.dict \
        "$corpus" "$seeds" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|INITED|cov:' "$log" | tail -n 4
  else
    status=1
    echo "!! target $target failed; its log is $log" >&2
    tail -n 80 "$log" >&2
  fi
done
exit $status
