#!/usr/bin/env bash
# Runs the test suite on the supported CPython versions that the host lacks,
# and always on the debug build python3.14d, inside a Debian sid root that has
# them as packages (python3.X-dev, -venv, python3.14-dbg). Needs root (mount,
# chroot, debootstrap).
#   tools/pythons.sh              the suite (tools/dev.sh test) on each
#   tools/pythons.sh wheel        a manylinux wheel for each version the host
#                                 lacks (tools/wheel.sh wheels), from the sdist
#                                 that make wheel left in dist/
#   tools/pythons.sh test-wheel   those wheels checked and tested in fresh
#                                 venvs (tools/test_wheel.sh)
# The debug build has no wheel of its own: wheel and test-wheel leave it out.
# SID_ROOT        where the root lives (default build/sid-root)
# DEBIAN_MIRROR   the mirror debootstrap reads (default http://deb.debian.org/debian)
# PYTEST_ARGS, CI, TAVRIK_DATA, TAVRIK_SKIP_KERNEL_CHECKS, WHEEL_PLAT are passed on.
#
# The root is made by debootstrap when missing; a marker written after a
# successful debootstrap (holding the package list) tells a finished root from
# a half-made or outdated one, which is made again. For each run /proc, /sys
# and /dev are mounted in the root, the checkout is bound at the same absolute
# path (so paths are the same inside and out), and so is the data folder; the
# host's resolver configuration and CA bundle are copied in, with a pip
# configuration that names only that bundle. Everything mounted is unmounted
# on exit, failure or interrupt included (tools/debian_root.sh).
#
# Inside, tools/dev.sh builds and tests on each interpreter with
# TAVRIK_VENV_TAG=sid: the venvs are .venv-sid-3.14, .venv-sid-3.15,
# .venv-sid-3.14d, and the host's .venv link is left alone. The chroot gets a
# clean environment: the host's pip settings (find-links into folders the
# root lacks) stay outside. The exit status is nonzero if any interpreter's
# build or suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/venv.sh
source tools/debian_root.sh

project=$PWD
root=$(realpath -m "${SID_ROOT:-build/sid-root}")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
debug_python=python3.14d
packages=python3.14-dev,python3.15-dev,python3.14-venv,python3.15-venv,python3.14-dbg,g++,make,git,ca-certificates

mode=${1:-test}
case $mode in
  test) inner="tools/dev.sh test" ;;
  wheel) inner="tools/wheel.sh wheels" ;;
  test-wheel) inner="tools/test_wheel.sh" ;;
  *) echo "usage: $0 [test|wheel|test-wheel]" >&2; exit 2 ;;
esac

[[ $(id -u) == 0 ]] || { echo "tools/pythons.sh needs root (debootstrap, mount, chroot)" >&2; exit 1; }

# The interpreters to run inside: each supported version that the host does
# not have, then the debug build.
host_versions=$( (tools/dev.sh pythons || true) | while IFS= read -r p; do
  "$p" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; done)
wanted=()
for v in $SUPPORTED_PYTHONS; do
  grep -qx "$v" <<<"$host_versions" || wanted+=("python$v")
done
[[ $mode != test ]] || wanted+=("$debug_python")
echo "== host has: $(echo $host_versions); in the sid root: ${wanted[*]}"

lock_root
if root_needs_making "$packages"; then
  echo "== debootstrap sid into $root ($mirror)"
  start=$SECONDS
  debootstrap_logged "sid" debootstrap --variant=minbase --include="$packages" sid "$root" "$mirror"
  mark_root_made "$packages"
  echo "   made in $((SECONDS - start)) s"
fi

enter_root
root_env sid CI PYTEST_ARGS TAVRIK_SKIP_KERNEL_CHECKS WHEEL_PLAT

status=0
summary=()
for py in "${wanted[@]}"; do
  if [[ ! -x "$root/usr/bin/$py" ]]; then
    echo "!! $py is neither on the host nor in the sid root" >&2
    summary+=("$py: missing")
    status=1
    continue
  fi
  start=$SECONDS
  if chroot "$root" /usr/bin/env -i "${env_vars[@]}" PYTHON="/usr/bin/$py" \
      /bin/sh -c 'cd "$1" && exec $2' sh "$project" "$inner"; then
    summary+=("$py: passed ($((SECONDS - start)) s)")
  else
    summary+=("$py: FAILED ($((SECONDS - start)) s)")
    status=1
  fi
done
echo "== sid root results"
printf '   %s\n' "${summary[@]}"
exit $status
