# Shared by the build scripts (source it from the project root): one way to
# make a virtual environment with the development dependencies and to
# (re)build tavrik into it.

# The CPython versions tavrik supports and is tested on: tools/dev.sh looks for
# these on the host, tools/pythons.sh runs the ones the host lacks in a
# Debian sid root.
SUPPORTED_PYTHONS="3.12 3.13 3.14 3.15"

# pytest_default GIB: the pytest arguments of make test and make test-asan:
# one worker (pytest-xdist) per usable core, but no more than the available
# memory holds at GIB GiB each (a sanitized worker of the large-input tests
# takes over 1.5 GiB, and on a machine of many cores the kernel's
# out-of-memory killer ended some), the slowest tests (the kernel checks,
# the packaging build) handed out as workers free up.
pytest_default() {
  local cores available workers
  cores=$(nproc)
  available=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
  workers=$cores
  if [[ -n "$available" ]]; then
    workers=$(( available / ($1 * 1024 * 1024) ))
    (( workers <= cores )) || workers=$cores
    (( workers >= 1 )) || workers=1
  fi
  echo "-q -n $workers --dist worksteal"
}

# venv_for PYTHON: the name of the development venv of that interpreter
# (.venv-3.13; .venv-3.14d for a debug build; .venv-TAG-3.14 with
# TAVRIK_VENV_TAG set, see tools/dev.sh).
venv_for() {
  echo ".venv-${TAVRIK_VENV_TAG:+$TAVRIK_VENV_TAG-}$("$1" -c 'import sys; print("%d.%d%s" % (*sys.version_info[:2], sys.abiflags))')"
}

# ensure_venv PYTHON VENV [EXTRA_PACKAGE...]: creates VENV with PYTHON if it
# does not exist, and installs requirements-dev.txt (and the extra packages)
# whenever that file is newer than the last install.
ensure_venv() {
  local py=$1 venv=$2
  shift 2
  [[ -x "$venv/bin/python" ]] || "$py" -m venv "$venv"
  if [[ ! -f "$venv/.deps" || requirements-dev.txt -nt "$venv/.deps" ]]; then
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q -r requirements-dev.txt "$@"
    touch "$venv/.deps"
  fi
}

# install_tavrik VENV KEY [PIP_OPTION...]: builds and installs tavrik into VENV
# when the sources changed since the last install or KEY (a description of
# the build flags) differs from the last one. The options go to pip, for
# example -C build-dir=... or -C cmake.define.X=....
install_tavrik() {
  local venv=$1 key=$2 stamp="$1/.built"
  shift 2
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$key" ]] ||
     [[ -n "$(find src tavrik-stubs CMakeLists.txt pyproject.toml -newer "$stamp" -print -quit)" ]]; then
    "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps "$@" .
    printf '%s' "$key" > "$stamp"
  fi
}
