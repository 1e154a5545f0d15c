#!/usr/bin/env bash
# Builds tavrik for 64-bit ARM Linux and runs the test suite on it, inside a
# Debian trixie arm64 root whose programs the host runs under qemu's user-mode
# emulation. Needs root (apt-get, binfmt_misc, mount, chroot, debootstrap).
# ARM_ROOT        where the root lives (default build/arm-root)
# DEBIAN_MIRROR   the mirror debootstrap reads (default http://deb.debian.org/debian)
# ARM_TESTS       which tests: "tables" (the default) or "all"
# PYTEST_ARGS, CI, TAVRIK_DATA are passed on. TAVRIK_SKIP_KERNEL_CHECKS is
# not: the C++ kernel checks, compiled for aarch64 here, are what this run is
# for as much as the suite (char is unsigned there, and neither SSE2 nor AVX2
# exists, so the portable twins of the kernels are the ones built).
#
# The whole suite takes over 70 minutes on 2 cores under emulation, so by
# default the run takes the tables of the decoder, the encoder (its cycle
# table too) and Fragment, the conformance cases and the C++ kernel checks
# (TABLE_TESTS below); ARM_TESTS=all runs every test. Inside the emulator the sanitized
# kernel variant and the address-space ceilings of tests/test_limits.py are
# skipped (TAVRIK_EMULATED is set): the first does not fit in memory there,
# and qemu does not apply the second.
#
# The emulation: qemu-user-static (Debian's package, installed when missing)
# registered in binfmt_misc (mounted when missing) for aarch64 ELF files with
# the F flag, so that the kernel opens the emulator once, on the host, and
# every aarch64 program in the root, a subprocess too, runs under it without
# a copy of it inside the root.
#
# The root is made like tools/pythons.sh makes its sid root: debootstrap
# --foreign unpacks the arm64 packages on the host, and its second stage runs
# inside the root, under the emulator; a marker written after both stages
# (holding the suite, architecture and package list) tells a finished root
# from a half-made or outdated one, which is made again. For each run /proc,
# /sys and /dev are mounted in the root, the checkout is bound at the same
# absolute path, and so is the data folder; the host's resolver configuration
# and CA bundle are copied in, with a pip configuration that names only that
# bundle. Everything mounted is unmounted on exit, failure or interrupt
# included.
#
# Inside, tools/dev.sh builds with the root's python3.13 and
# TAVRIK_VENV_TAG=arm, and pytest runs the tests on that venv,
# .venv-arm-3.13 (one worker per core, as make test), its build tree
# build/arm-cp313-cp313-linux_aarch64, and the host's .venv is left alone.
# The run stops unless both the interpreter and the installed module report
# platform.machine() == "aarch64".
set -euo pipefail
cd "$(dirname "$0")/.."

project=$PWD
root=$(realpath -m "${ARM_ROOT:-build/arm-root}")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=trixie
python=python3.13
packages=$python-dev,$python-venv,g++,make,git,ca-certificates
marker=$root/.tavrik-root
TABLE_TESTS="tests/test_decode.py tests/test_decode_fastpaths.py tests/test_decode_long_strings.py
  tests/test_decode_numbers.py tests/test_decode_strings.py tests/test_encode.py tests/test_encode_fast_paths.py tests/test_cycles.py
  tests/test_float_output.py tests/test_fragment.py tests/test_conformance.py
  tests/test_kernels_de.py tests/test_kernels_ser.py tests/test_scanner.py"
case ${ARM_TESTS:-tables} in
  tables) tests=$(echo $TABLE_TESTS) ;;
  all) tests=tests ;;
  *) echo "ARM_TESTS is tables or all, not $ARM_TESTS" >&2; exit 2 ;;
esac
binfmt=/proc/sys/fs/binfmt_misc

[[ $(id -u) == 0 ]] || { echo "tools/aarch64.sh needs root (binfmt_misc, debootstrap, mount, chroot)" >&2; exit 1; }

apt_install() {
  echo "== installing $* (apt-get)"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}
command -v debootstrap >/dev/null 2>&1 || apt_install debootstrap
emulator=/usr/bin/qemu-aarch64-static
[[ -x $emulator ]] || apt_install qemu-user-static

# The aarch64 handler: the ELF header of a 64-bit little-endian aarch64
# executable or shared object (e_machine 0xb7), as qemu's own registration
# matches it. F (fix-binary) opens the emulator now, so the chroot needs none
# of its own; an entry without F (a handler registered by someone else, which
# would look for the emulator inside the root) is replaced.
[[ -f $binfmt/register ]] || mount -t binfmt_misc binfmt_misc "$binfmt"
entry=$binfmt/qemu-aarch64
if [[ -f $entry ]] && ! grep -q '^flags:.*F' "$entry"; then
  echo "== replacing the qemu-aarch64 binfmt entry, which lacks the F flag"
  echo -1 >"$entry"
fi
if [[ ! -f $entry ]]; then
  magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":qemu-aarch64:M::$magic:$mask:$emulator:F" >"$binfmt/register"
fi
[[ $(head -n1 "$entry") == enabled ]] || echo 1 >"$entry"

# mounts_under DIR: the mount points at or below DIR, deepest first.
mounts_under() {
  awk -v d="$1" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

mkdir -p "$(dirname "$root")"
# One run at a time per root: a second one would stack its mounts on this
# one's and unmount them under it.
exec 9>"$root.lock"
flock -n 9 || { echo "== waiting for another run on $root"; flock 9; }

wanted_marker="$suite arm64 $packages"
if [[ ! -f "$marker" || "$(cat "$marker")" != "$wanted_marker" ]]; then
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
  log=$root.debootstrap.log
  echo "== debootstrap $suite arm64 into $root ($mirror)"
  start=$SECONDS
  debootstrap --arch=arm64 --foreign --variant=minbase --include="$packages" \
      "$suite" "$root" "$mirror" >"$log" 2>&1 || {
    echo "!! debootstrap (first stage) failed; its log is $log" >&2
    tail -n 30 "$log" >&2
    exit 1
  }
  echo "   first stage (unpacking) in $((SECONDS - start)) s"
  start=$SECONDS
  chroot "$root" /debootstrap/debootstrap --second-stage >>"$log" 2>&1 || {
    echo "!! debootstrap (second stage, emulated) failed; its log is $log" >&2
    tail -n 30 "$log" >&2
    exit 1
  }
  printf '%s' "$wanted_marker" >"$marker"
  echo "   second stage (configuring, emulated) in $((SECONDS - start)) s"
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
          PIP_DISABLE_PIP_VERSION_CHECK=1 TAVRIK_VENV_TAG=arm TAVRIK_DATA="$data" PYTHON=/usr/bin/$python
          TAVRIK_EMULATED=qemu-user TESTS="$tests")
for name in CI PYTEST_ARGS; do
  [[ -z "${!name+x}" ]] || env_vars+=("$name=${!name}")
done

# in_root SCRIPT: SCRIPT run by bash inside the root, in the checkout.
in_root() {
  chroot "$root" /usr/bin/env -i "${env_vars[@]}" /bin/bash -ec "cd '$project'; $1"
}

in_root 'echo "== in the root: $(uname -m), $($PYTHON -c "import platform, sys; print(platform.machine(), sys.version.split()[0])")"
         [ "$($PYTHON -c "import platform; print(platform.machine())")" = aarch64 ]'
start=$SECONDS
in_root 'tools/dev.sh build'
echo "== built in $((SECONDS - start)) s"
venv=.venv-arm-${python#python}
in_root "$venv/bin/python"' -c "import platform, tavrik
print(\"== tavrik on\", platform.machine() + \":\", tavrik.__file__)
assert platform.machine() == \"aarch64\", platform.machine()
assert tavrik.__file__.endswith(\"-aarch64-linux-gnu.so\"), tavrik.__file__"'
start=$SECONDS
status=0
echo "== tests on aarch64 (${ARM_TESTS:-tables}): $tests"
in_root ". tools/venv.sh; $venv/bin/python -m pytest \${PYTEST_ARGS:-\$(pytest_default 1)} \$TESTS" || status=$?
echo "== tests on aarch64 in $((SECONDS - start)) s: $([[ $status == 0 ]] && echo passed || echo FAILED)"
exit $status
