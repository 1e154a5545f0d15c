#!/usr/bin/env bash
# Development driver behind the Makefile.
#   tools/dev.sh pythons   list the CPython >= 3.12 interpreters used for testing
#   tools/dev.sh build     create .venv-X.Y for each of them, install the test
#                          dependencies and (re)build tavrik into it
#   tools/dev.sh test      build, then run the test suite on every interpreter
# With PYTHON set, only that interpreter is used. .venv points at the venv of
# the newest interpreter found. A debug or other ABI-flagged build gets its
# flags in the name (.venv-3.14d).
# With TAVRIK_VENV_TAG set (for example sid), the venvs are named
# .venv-TAG-X.Y instead, their build trees build/TAG-WHEELTAG, and .venv is
# left alone: tools/pythons.sh builds and tests inside a Debian root with the
# same checkout, and its venvs (whose interpreters exist only in that root)
# must not replace the host's.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/venv.sh

is_supported() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) and sys.implementation.name == "cpython" else 1)' 2>/dev/null
}

find_pythons() {
  if [[ -n "${PYTHON:-}" ]]; then
    is_supported "$PYTHON" || { echo "PYTHON=$PYTHON is not CPython >= 3.12" >&2; exit 1; }
    echo "$PYTHON"; return
  fi
  local candidates=() seen="" p v
  for v in $SUPPORTED_PYTHONS; do
    p=$(command -v "python$v" 2>/dev/null) && candidates+=("$p")
  done
  if command -v pyenv >/dev/null 2>&1 || [[ -d "${PYENV_ROOT:-$HOME/.pyenv}" ]]; then
    local root
    root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    for p in "$root"/versions/3.*/bin/python3; do [[ -x "$p" ]] && candidates+=("$p"); done
  fi
  candidates+=("$(command -v python3 2>/dev/null || true)")
  for p in "${candidates[@]}"; do
    [[ -n "$p" ]] && is_supported "$p" || continue
    # Resolve pyenv shims to the real interpreter, one per minor version.
    local real ver
    real=$("$p" -c 'import sys; print(sys.executable)')
    ver=$("$real" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    [[ " $seen " == *" $ver "* ]] && continue
    seen="$seen $ver"
    echo "$real"
  done | sort -t/ -k1 | awk '!x[$0]++'
}

build_one() {
  local py=$1 venv
  venv=$(venv_for "$py")
  ensure_venv "$py" "$venv"
  # One persistent build tree per wheel tag (build/cp313-cp313-linux_x86_64)
  # keeps rebuilds incremental. A tagged venv's build tree is tagged too
  # (build/sid-cp314-...): the same wheel tag built by another compiler, in
  # the root, must not share the host's CMake cache and objects.
  install_tavrik "$venv" "${TAVRIK_CMAKE_ARGS:-}" \
    -C "build-dir=build/${TAVRIK_VENV_TAG:+$TAVRIK_VENV_TAG-}{wheel_tag}" \
    ${TAVRIK_CMAKE_ARGS:+-C "cmake.define.TAVRIK_EXTRA_FLAGS=$TAVRIK_CMAKE_ARGS"}
}

pythons=()
while IFS= read -r line; do pythons+=("$line"); done < <(find_pythons)
[[ ${#pythons[@]} -gt 0 ]] || { echo "no CPython >= 3.12 found; set PYTHON=/path/to/python3.12" >&2; exit 1; }

case "${1:-test}" in
  pythons) printf '%s\n' "${pythons[@]}" ;;
  build|test)
    newest=""
    for py in "${pythons[@]}"; do
      echo "== $(venv_for "$py") ($py)"
      build_one "$py"
      newest=$(venv_for "$py")
    done
    [[ -n "${TAVRIK_VENV_TAG:-}" ]] || ln -sfn "$newest" .venv
    if [[ "${1:-test}" == test ]]; then
      status=0
      for py in "${pythons[@]}"; do
        venv=$(venv_for "$py")
        echo "== tests on $venv"
        "$venv/bin/python" -m pytest ${PYTEST_ARGS:-$(pytest_default 1)} tests || status=1
      done
      exit $status
    fi ;;
  *) echo "usage: $0 [pythons|build|test]" >&2; exit 2 ;;
esac
