"""Builds the C++ checks of the pure kernels (tests/cpp/*_check.cpp): each
driver is compiled alone with the kernel sources it needs, by the system
compiler, in every variant of VARIANTS, once per session. Every variant has
the debug checks on. The drivers copy their cases into exactly sized heap
blocks, so that the sanitized build catches any read or write past a case.

The tests reach this through the fixtures of tests/conftest.py:
`build_kernel(check, variant)` returns the executable, and `kernel_variant`
runs a test once per variant."""
import os
import platform
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]

# The compiler's flags for every variant, then the variant's own.
COMMON_FLAGS = ["-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-fno-exceptions", "-fno-rtti",
                "-DTAVRIK_DEBUG_CHECKS"]
VARIANTS = {
    "simd": [],  # with the AVX2 twins where the processor has AVX2
    "sse2": ["-DTAVRIK_NO_AVX2"],
    "scalar": ["-U__SSE2__"],
    "sanitized": ["-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all"],
}

# The variants that leave out x86 vector code: elsewhere (aarch64) there is
# none to leave out, so they are the simd build again and are skipped.
X86_ONLY_VARIANTS = {"sse2", "scalar"}
X86 = platform.machine().lower() in ("x86_64", "amd64", "i386", "i686")

# Under qemu's user-mode emulation (make test-aarch64 sets TAVRIK_EMULATED)
# AddressSanitizer's shadow memory is backed by real pages: an empty
# sanitized main took over 20 GB and drew the out-of-memory killer, so the
# sanitized variant is not run there.
EMULATED = os.environ.get("TAVRIK_EMULATED", "")

# The kernel sources of each check besides its driver. Kernels that use the
# buffer get kernel_alloc.cpp, which stands in for the interpreter allocator.
BUFFER = ["src/buffer/buffer.cpp", "tests/cpp/kernel_alloc.cpp"]
SOURCES = {
    # The encoder's.
    "scanner_check": ["src/simd/scanner.cpp"],
    "escape_check": ["src/ser/escape.cpp", "src/simd/scanner.cpp", "src/simd/utf8_encode.cpp", *BUFFER],
    "digits_check": [],
    "wide_check": ["src/ser/wide.cpp", *BUFFER],
    "float_check": ["src/ser/float_format.cpp"],
    # The decoder's.
    "de_whitespace_check": [],
    "de_string_scan_check": [],
    "de_utf8_check": ["src/de/utf8.cpp"],
    "de_utf8_encode_check": ["src/simd/utf8_encode.cpp"],
    "de_utf8_decode_check": ["src/de/utf8_decode.cpp"],
    "de_unescape_check": ["src/de/unescape.cpp", "src/de/utf8.cpp", *BUFFER],
    "de_number_check": ["src/de/float_convert.cpp"],
}


class KernelBuilds:
    """The executables of the checks, built on first use and kept for the
    session; a sanitized build that the compiler cannot make skips the tests
    that need it, any other failure to build fails them."""

    def __init__(self, tmp_path_factory):
        self._dir = tmp_path_factory.mktemp("kernels")
        self._built = {}

    def __call__(self, check, variant):
        if variant in X86_ONLY_VARIANTS and not X86:
            pytest.skip(f"the {variant} variant is the simd build on {platform.machine()}, which has no x86 vector code")
        if variant == "sanitized" and EMULATED:
            pytest.skip(f"sanitized programs do not fit in memory under emulation ({EMULATED})")
        key = (check, variant)
        if key not in self._built:
            self._built[key] = self._build(check, variant)
        exe, error = self._built[key]
        if exe is None:
            if variant == "sanitized":
                pytest.skip(f"the compiler cannot build with the sanitizers: {error[-300:]}")
            pytest.fail(error)
        return exe

    def _build(self, check, variant):
        compiler = shutil.which("g++") or shutil.which("c++")
        if compiler is None:
            pytest.skip("no C++ compiler")
        exe = self._dir / f"{check}-{variant}"
        cmd = [compiler, *COMMON_FLAGS, *VARIANTS[variant], f"-I{REPO / 'src'}", f"-I{REPO / 'tests/cpp'}",
               f"-I{sysconfig.get_paths()['include']}", str(REPO / "tests/cpp" / f"{check}.cpp"),
               *(str(REPO / s) for s in SOURCES[check]), "-o", str(exe)]
        result = subprocess.run(cmd, capture_output=True, text=True)
        if result.returncode != 0:
            return None, result.stderr
        return exe, None


def run_self_check(exe):
    """Runs a driver that makes its own cases and checks them: it prints
    "ok <count>" and exits 0, or prints the first mismatch and exits non-zero."""
    result = subprocess.run([str(exe)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    assert result.stdout.startswith("ok ")


def run_cases(exe, cases):
    """Feeds the byte strings to the driver, one hex line each; its output lines."""
    stdin = "".join(c.hex() + "\n" for c in cases)
    result = subprocess.run([str(exe)], input=stdin, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    lines = result.stdout.splitlines()
    assert len(lines) == len(cases)
    return lines
