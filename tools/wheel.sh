#!/usr/bin/env bash
# Release files in dist/: the sdist, and from that sdist a wheel for each
# interpreter that tools/dev.sh finds (PYTHON for one), repaired by
# auditwheel to a manylinux tag, then checked by twine.
#   tools/wheel.sh          the sdist and the wheels; older tavrik files in
#                           dist/ are removed first
#   tools/wheel.sh wheels   the wheels alone, from the sdist already in dist/
#                           (tools/pythons.sh wheel runs this in the sid root
#                           for the interpreters the host lacks)
# WHEEL_PLAT   the platform tag (default manylinux_2_17_x86_64 on x86-64,
#              also known as manylinux2014: glibc 2.17). auditwheel refuses
#              to tag a wheel that needs a newer C library or C++ runtime
#              than the tag allows.
#
# Each wheel is built by its interpreter's development venv (.venv-X.Y, made
# as tools/dev.sh makes it, with the build tools and auditwheel from
# requirements-dev.txt), without build isolation, from the sdist unpacked
# into a temporary folder: nothing is built in the checkout, and the wheel
# holds what the sdist holds.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/venv.sh

mode=${1:-all}
[[ $mode == all || $mode == wheels ]] || { echo "usage: $0 [wheels]" >&2; exit 2; }
plat=${WHEEL_PLAT:-manylinux_2_17_$(uname -m)}

pythons=()
while IFS= read -r line; do pythons+=("$line"); done < <(tools/dev.sh pythons)
[[ ${#pythons[@]} -gt 0 ]] || exit 1

for py in "${pythons[@]}"; do ensure_venv "$py" "$(venv_for "$py")"; done
newest=$(venv_for "${pythons[-1]}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p dist
if [[ $mode == all ]]; then
  rm -f dist/tavrik-*.tar.gz dist/tavrik-*.whl
  echo "== sdist"
  "$newest/bin/python" -m build --sdist --no-isolation --outdir dist . >"$work/sdist.log" 2>&1 ||
    { cat "$work/sdist.log" >&2; exit 1; }
fi
sdists=(dist/tavrik-*.tar.gz)
[[ ${#sdists[@]} == 1 && -f ${sdists[0]} ]] || { echo "expected one sdist in dist/: ${sdists[*]}" >&2; exit 1; }
sdist=${sdists[0]}
echo "   $sdist"

for py in "${pythons[@]}"; do
  venv=$(venv_for "$py")
  echo "== wheel for $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])') ($venv)"
  raw=$work/$venv
  "$venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation -w "$raw" "$sdist"
  # auditwheel runs patchelf, which the venv has.
  PATH="$PWD/$venv/bin:$PATH" "$venv/bin/auditwheel" repair --plat "$plat" -w dist "$raw"/tavrik-*.whl
done

echo "== twine check"
"$newest/bin/twine" check --strict "$sdist" dist/tavrik-*.whl
ls -l dist/tavrik-*
