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
# The root is made and entered as tools/pythons.sh makes and enters its sid
# root (both through tools/debian_root.sh: the marker of a finished root, the
# mounts, the checkout and the data folder bound at their own paths, the
# resolver and CA bundle, everything unmounted on exit), except that
# debootstrap --foreign unpacks the arm64 packages on the host and its second
# stage runs inside the root, under the emulator.
#
# Inside, tools/dev.sh builds with the root's python3.13 and
# TAVRIK_VENV_TAG=arm, and pytest runs the tests on that venv,
# .venv-arm-3.13 (one worker per core, as make test), its build tree
# build/arm-cp313-cp313-linux_aarch64, and the host's .venv is left alone.
# The run stops unless both the interpreter and the installed module report
# platform.machine() == "aarch64".
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/debian_root.sh

project=$PWD
root=$(realpath -m "${ARM_ROOT:-build/arm-root}")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=trixie
python=python3.13
packages=$python-dev,$python-venv,g++,make,git,ca-certificates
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

lock_root
description="$suite arm64 $packages"
if root_needs_making "$description"; then
  echo "== debootstrap $suite arm64 into $root ($mirror)"
  start=$SECONDS
  debootstrap_logged "first stage" debootstrap --arch=arm64 --foreign --variant=minbase --include="$packages" \
      "$suite" "$root" "$mirror"
  echo "   first stage (unpacking) in $((SECONDS - start)) s"
  start=$SECONDS
  debootstrap_logged "second stage, emulated" chroot "$root" /debootstrap/debootstrap --second-stage
  mark_root_made "$description"
  echo "   second stage (configuring, emulated) in $((SECONDS - start)) s"
fi

enter_root
root_env arm CI PYTEST_ARGS
env_vars+=(PYTHON=/usr/bin/$python TAVRIK_EMULATED=qemu-user TESTS="$tests")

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
