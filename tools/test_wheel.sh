#!/usr/bin/env bash
# Checks the wheels that tools/wheel.sh wrote to dist/, one per interpreter
# that tools/dev.sh finds (PYTHON for one):
#  - auditwheel show finds each consistent with the platform tags in its
#    name (they ask for no newer glibc than its symbols need: with the
#    default tag, exactly that), and those are manylinux_2_28 or older;
#  - it installs, with the suite's dependencies (requirements-dev.txt), into
#    a fresh venv made outside the checkout;
#  - the suite passes on that venv. TAVRIK_INSTALLED_IN names the venv, and
#    tests/conftest.py stops the run if tavrik comes from anywhere else.
# The packaging tests (marked slow), which build an sdist and a wheel of
# their own from the checkout, and the C++ kernel checks, which compile the
# checkout's sources, are left out: neither tests the wheel, and make test
# and make test-kernels run them.
#   tools/test_wheel.sh [pytest arguments]   (default: pytest_default's arguments, -m "not slow", tests)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/venv.sh

pythons=()
while IFS= read -r line; do pythons+=("$line"); done < <(tools/dev.sh pythons)
[[ ${#pythons[@]} -gt 0 ]] || exit 1

args=("$@")
# shellcheck disable=SC2207  # the default arguments split into words
[[ ${#args[@]} -gt 0 ]] || args=($(pytest_default 1) -m "not slow" tests)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for py in "${pythons[@]}"; do
  tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  wheels=(dist/tavrik-*-"$tag-$tag"-*.whl)
  if [[ ${#wheels[@]} != 1 || ! -f ${wheels[0]} ]]; then
    echo "!! expected one $tag wheel in dist/ (make wheel): ${wheels[*]}" >&2
    status=1
    continue
  fi
  wheel=${wheels[0]}
  venv=$work/venv-$tag
  echo "== $wheel"
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r requirements-dev.txt
  "$venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"
  # auditwheel show: the wheel's tags against what its symbols allow.
  if ! "$venv/bin/python" - "$wheel" "$venv/bin/auditwheel" <<'PY'
import os, re, subprocess, sys

wheel, auditwheel = sys.argv[1:]
shown = subprocess.run([auditwheel, "show", wheel], capture_output=True, text=True, check=True).stdout
found = re.search(r'consistent with the following platform tag: "([^"]+)"', " ".join(shown.split()))
assert found, shown
allowed = found.group(1)
tags = os.path.basename(wheel).removesuffix(".whl").split("-")[-1].split(".")


def glibc(tag):
    """The glibc version that a manylinux platform tag stands for."""
    legacy = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
    if tag.split("_")[0] in legacy:
        return legacy[tag.split("_")[0]]
    match = re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag)
    assert match, f"not a manylinux tag: {tag}"
    return int(match.group(1)), int(match.group(2))


print(f"   auditwheel: consistent with {allowed}; the name's tags: {', '.join(tags)}")
# Each tag in the name must ask for at least the glibc that the wheel's
# symbols need (with the default WHEEL_PLAT, exactly that), and none for
# more than 2.28.
assert all(glibc(allowed) <= glibc(t) <= (2, 28) for t in tags), (allowed, tags)
PY
  then
    status=1
    continue
  fi
  (cd "$work" && "$venv/bin/python" -c 'import tavrik; print("   tavrik from", tavrik.__file__)')
  echo "== tests on the installed wheel ($tag)"
  # The kernel checks compile the sources of the checkout, not the wheel.
  TAVRIK_INSTALLED_IN=$venv TAVRIK_SKIP_KERNEL_CHECKS=1 "$venv/bin/python" -m pytest "${args[@]}" || status=1
done
exit $status
