#!/usr/bin/env bash
# Builds tavrik with the CMake option TAVRIK_CPYTHON_INTERNALS=OFF, which
# leaves out every read of the interpreter's private layouts and uses the
# public C API alone, into its own virtual environment (.venv-public) and
# build directory (build/public), then runs the whole test suite on it.
#   tools/public_api.sh [pytest arguments]   (default: pytest_default's arguments and tests, see tools/venv.sh)
# PYTHON selects the interpreter (default: the newest one tools/dev.sh finds).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/venv.sh

py=${PYTHON:-$(tools/dev.sh pythons | tail -n 1)}
venv=.venv-public

ensure_venv "$py" "$venv"
install_tavrik "$venv" "TAVRIK_CPYTHON_INTERNALS=OFF" -C build-dir=build/public \
  -C cmake.define.TAVRIK_CPYTHON_INTERNALS=OFF

args=("$@")
# shellcheck disable=SC2207  # the default arguments split into words
[[ ${#args[@]} -gt 0 ]] || args=($(pytest_default 1) tests)
echo "== tests on $venv (public C API only, $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])'))"
# The tests of what only the private layouts allow (results grown and ended
# in place) know the build by this variable.
TAVRIK_PUBLIC_API_BUILD=1 "$venv/bin/python" -m pytest "${args[@]}"
