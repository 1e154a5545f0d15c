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
# on exit, failure or interrupt included.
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

project=$PWD
root=$(realpath -m "${SID_ROOT:-build/sid-root}")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
debug_python=python3.14d
packages=python3.14-dev,python3.15-dev,python3.14-venv,python3.15-venv,python3.14-dbg,g++,make,git,ca-certificates
marker=$root/.tavrik-root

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

# mounts_under DIR: the mount points at or below DIR, deepest first.
mounts_under() {
  awk -v d="$1" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

mkdir -p "$(dirname "$root")"
# One run at a time per root: a second one would stack its mounts on this
# one's and unmount them under it.
exec 9>"$root.lock"
flock -n 9 || { echo "== waiting for another run on $root"; flock 9; }

if [[ ! -f "$marker" || "$(cat "$marker")" != "$packages" ]]; then
  if [[ -e "$root" ]]; then
    # A root with something mounted in it cannot be removed safely: the bound
    # checkout would be deleted with it.
    if [[ -n "$(mounts_under "$root")" ]]; then
      echo "!! $root is unfinished or outdated but has mounts in it:" >&2
      mounts_under "$root" >&2
      exit 1
    fi
    echo "== removing the unfinished or outdated root $root"
    rm -rf --one-file-system "$root"
  fi
  if ! command -v debootstrap >/dev/null 2>&1; then
    echo "== installing debootstrap (apt-get)"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  fi
  echo "== debootstrap sid into $root ($mirror)"
  start=$SECONDS
  debootstrap --variant=minbase --include="$packages" sid "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
    echo "!! debootstrap failed; its log is $root.debootstrap.log" >&2
    tail -n 30 "$root.debootstrap.log" >&2
    exit 1
  }
  printf '%s' "$packages" >"$marker"
  echo "   made in $((SECONDS - start)) s"
fi

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" ||
      echo "!! could not unmount ${mounted[i]}" >&2
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# bind SOURCE: SOURCE at the same absolute path inside the root.
bind() {
  mkdir -p "$root$1"
  mount --bind "$1" "$root$1"
  mounted+=("$root$1")
}
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
# /dev with its submounts (/dev/shm, /dev/pts); as a slave, so that
# unmounting it here does not reach the host's.
mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
mount --make-rslave "$root/dev"
bind "$project"

# The data folder (TAVRIK_DATA, by default ../shared/data beside the
# checkout) is usually outside the checkout: bind it too and name it by its
# absolute path inside (a relative TAVRIK_DATA is taken from the checkout, as
# tests/datadir.py does).
data=${TAVRIK_DATA:-../shared/data}
[[ "$data" == /* ]] || data=$project/$data
data=$(realpath -m "$data")
if [[ -d "$data" && "$data" != "$project"/* ]]; then
  bind "$data"
fi

cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
printf '[global]\ncert = /etc/ssl/certs/ca-certificates.crt\n' >"$root/etc/pip.conf"

env_vars=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
          PIP_DISABLE_PIP_VERSION_CHECK=1 TAVRIK_VENV_TAG=sid TAVRIK_DATA="$data")
for name in CI PYTEST_ARGS TAVRIK_SKIP_KERNEL_CHECKS WHEEL_PLAT; do
  [[ -z "${!name+x}" ]] || env_vars+=("$name=${!name}")
done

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
