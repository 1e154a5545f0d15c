#!/usr/bin/env bash
# Runs the atheris fuzz targets of fuzz/fuzz_tavrik.py against a sanitized,
# coverage-instrumented build.
#   tools/fuzz.sh [TARGET...]        targets: decode fragment encode strings numbers (default: all)
# FUZZ_SECONDS   time per target (default 300)
# PYTHON         interpreter (default: the newest one tools/dev.sh finds)
# FUZZ_CXX       gcc to fuzz a gcc build, without coverage of the C++ code
# TAVRIK_DATA    the data folder (default ../shared/data beside the checkout)
#
# tavrik is built into .venv-fuzz (build dir under build/fuzz) with clang,
# AddressSanitizer, UndefinedBehaviorSanitizer and -fsanitize=fuzzer-no-link,
# so libFuzzer sees the coverage of the C++ code; atheris's own ASan+libFuzzer
# runtime is preloaded. Without clang++ on the PATH, the package clang is
# installed with apt-get when running as root; when that is not possible, or
# the built extension carries no coverage counters, the run fails. FUZZ_CXX=gcc
# builds into .venv-fuzz-gcc instead: sanitized, but the fuzzer is then guided
# by the Python harness alone, and gcc's runtimes are preloaded.
#
# The seed corpus is the conformance suite, read in place from
# $TAVRIK_DATA/conformance/test_parsing (a missing folder fails the run with
# CI=true; otherwise the run goes on without seeds). New inputs go to
# build/fuzz/corpus-TARGET, crashes to build/fuzz/crash-TARGET-*, libFuzzer's
# output to build/fuzz/log-TARGET.txt. The coverage (libFuzzer's cov: count of
# covered edges) is printed at the start and end of each target. Each crash
# found is turned into a regression case in tests/.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/venv.sh

seconds=${FUZZ_SECONDS:-300}
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(decode fragment encode strings numbers)
data=${TAVRIK_DATA:-../shared/data}
seeds=$data/conformance/test_parsing
py=${PYTHON:-$(tools/dev.sh pythons | tail -n 1)}
out=build/fuzz
mkdir -p "$out"

seed_dirs=("$seeds")
if [[ ! -d "$seeds" ]]; then
  msg="seed folder $seeds is missing: set TAVRIK_DATA to the folder that holds conformance/test_parsing/ (default ../shared/data from the repository root)"
  [[ "${CI:-}" != true ]] || { echo "!! $msg" >&2; exit 1; }
  echo "note: $msg; fuzzing without seeds" >&2
  seed_dirs=()
fi

find_clang() {
  local c
  for c in clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return; fi
  done
}

clang=""
if [[ "${FUZZ_CXX:-}" != gcc ]]; then
  clang=$(find_clang)
  if [[ -z "$clang" && $(id -u) == 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "== installing clang (apt-get) for the coverage-instrumented build"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null ||
      echo "!! apt-get could not install clang" >&2
    clang=$(find_clang)
  fi
  if [[ -z "$clang" ]]; then
    echo "!! clang++ is needed for coverage-guided fuzzing and was not found or could not be installed" >&2
    echo "!! (install the clang package, or set FUZZ_CXX=gcc to fuzz a gcc build without C++ coverage)" >&2
    exit 1
  fi
fi
venv=.venv-fuzz
[[ -n "$clang" ]] || venv=.venv-fuzz-gcc

ensure_venv "$py" "$venv" atheris

common="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -DTAVRIK_DEBUG_CHECKS"
if [[ -n "$clang" ]]; then
  mode="clang ($clang), coverage-instrumented"
  # The runtime that atheris ships has no handler for the function-type check.
  flags="$common -fno-sanitize=function -fsanitize=fuzzer-no-link"
  # The C compiler too: the flags go to the C sources as well.
  compiler=(-C "cmake.define.CMAKE_CXX_COMPILER=$clang" -C "cmake.define.CMAKE_C_COMPILER=${clang/clang++/clang}"
            -C cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF)
  preload="$("$venv/bin/python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
else
  mode="gcc, sanitized without coverage instrumentation (FUZZ_CXX=gcc)"
  flags="$common"
  compiler=()
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
fi
install_tavrik "$venv" "$flags" -C build-dir="$out/cmake-$venv" -C cmake.build-type=RelWithDebInfo \
  "${compiler[@]}" -C "cmake.define.TAVRIK_EXTRA_FLAGS=$flags"

if [[ -n "$clang" ]]; then
  # The instrumented extension registers its counters with libFuzzer through
  # this hook; without it the fuzzer is blind to the C++ code.
  so=$("$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("tavrik").origin)' 2>/dev/null ||
       find "$venv" -name 'tavrik*.so' -print -quit)
  if ! grep -q __sanitizer_cov_8bit_counters_init "$so"; then
    echo "!! $so has no coverage instrumentation (no __sanitizer_cov_8bit_counters_init)" >&2
    exit 1
  fi
fi

# coverage LOG: "cov START -> END (features START -> END)" from libFuzzer's
# INITED line and its last status line.
coverage() {
  awk '
    /INITED cov: / { for (i = 1; i < NF; i++) { if ($i == "cov:") c0 = $(i + 1); if ($i == "ft:") f0 = $(i + 1) } }
    /^#[0-9]+[ \t].* cov: / { for (i = 1; i < NF; i++) { if ($i == "cov:") c1 = $(i + 1); if ($i == "ft:") f1 = $(i + 1) } }
    END { if (c0 == "") print "no coverage reported"; else printf "cov %s -> %s (features %s -> %s)\n", c0, c1, f0, f1 }
  ' "$1"
}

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
        "$corpus" "${seed_dirs[@]}" >"$log" 2>&1; then
    echo "   $target: $(coverage "$log"); $(grep -E '^Done ' "$log" | tail -n 1)"
  else
    status=1
    echo "!! target $target failed; its log is $log" >&2
    tail -n 80 "$log" >&2
    echo "   $target: $(coverage "$log")" >&2
  fi
done
exit $status
