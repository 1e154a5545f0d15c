"""The encoder's pure kernels (string escaping, integer digits, float text,
escaping and widening into a str's code units), each checked alone by a small C++ program compiled from the
sources: in the SIMD build, in the portable scalar build, both with the debug
checks on, and under AddressSanitizer + UndefinedBehaviorSanitizer when the
compiler supports it. Inputs are exactly sized heap blocks, so that an
over-read or over-write is caught."""
import math
import os
import random
import shutil
import struct
import subprocess
import sysconfig

import pytest

from conftest import REPO
from oracles import float_text as expected_text

# The same on every interpreter: TAVRIK_SKIP_KERNEL_CHECKS=1 skips them (tests/conftest.py).
pytestmark = pytest.mark.kernels

CHECKED = ["-DTAVRIK_DEBUG_CHECKS"]
VARIANTS = {
    "simd": CHECKED,  # with the AVX2 twins where the processor has AVX2
    "sse2": ["-DTAVRIK_NO_AVX2", *CHECKED],
    "scalar": ["-U__SSE2__", *CHECKED],
    "sanitized": ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-g", *CHECKED],
}
# The escaping kernel needs the buffer and the scanner; kernel_alloc.cpp
# stands in for the interpreter allocator.
SOURCES = {
    "escape_check": ["src/ser/escape.cpp", "src/simd/scanner.cpp", "src/simd/utf8_encode.cpp",
                     "src/buffer/buffer.cpp", "tests/cpp/kernel_alloc.cpp"],
    "digits_check": [],
    "wide_check": ["src/ser/wide.cpp", "src/buffer/buffer.cpp", "tests/cpp/kernel_alloc.cpp"],
    "float_check": ["src/ser/float_format.cpp"],
}


def build(tmp_path_factory, name, variant):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path_factory.mktemp(variant) / name
    cmd = [compiler, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", *VARIANTS[variant],
           f"-I{REPO / 'src'}", f"-I{sysconfig.get_paths()['include']}",
           str(REPO / "tests/cpp" / f"{name}.cpp"), *(str(REPO / s) for s in SOURCES[name]), "-o", str(exe)]
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        if variant == "sanitized":
            pytest.skip(f"sanitizer build unavailable: {result.stderr[-300:]}")
        pytest.fail(result.stderr)
    return exe


@pytest.fixture(scope="module", params=list(VARIANTS))
def variant(request):
    return request.param


@pytest.mark.parametrize("name", ["escape_check", "digits_check", "wide_check"])
def test_kernel_against_reference(tmp_path_factory, variant, name):
    exe = build(tmp_path_factory, name, variant)
    result = subprocess.run([str(exe)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("ok ")


def bits_of(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def float_patterns(seed):
    """Edge doubles of every kind, then seeded random ones."""
    rng = random.Random(seed)
    patterns = []
    for field in range(0, 2047):
        for fraction in (0, 1, 2, (1 << 52) - 1, (1 << 51), rng.getrandbits(52), rng.getrandbits(52)):
            if field == 0 and fraction == 0:
                continue
            patterns.append(field << 52 | fraction)
    # Powers of ten and their neighbours; the layout switches at 1e-5/1e-6
    # and 1e15/1e16.
    for e in range(-324, 309):
        x = float(f"1e{e}")
        if x == 0 or math.isinf(x):
            continue
        patterns += [bits_of(x), bits_of(math.nextafter(x, 0)), bits_of(math.nextafter(x, math.inf))]
    patterns += [bits_of(float(n)) for n in range(0, 2000)]
    patterns += [bits_of(float(2**53 - n)) for n in range(100)]
    patterns += [bits_of(v) for v in (0.1, 0.2, 0.3, 1 / 3, 2.2250738585072014e-308, 5e-324, 1.7976931348623157e308,
                                      123456789012345678.0, 9007199254740993.0, 0.00001, 0.000001, 1e15, 1e16)]
    patterns += [rng.getrandbits(63) for _ in range(100_000)]
    patterns = [p for p in patterns if (p >> 52) & 0x7FF != 0x7FF]
    # The same values negated.
    return patterns + [p | 1 << 63 for p in patterns[:: 7]]


def test_float_text_refuses_non_finite(tmp_path_factory, variant):
    # Every NaN (quiet, signalling, with payloads, either sign) and both
    # infinities: the formatter reports them instead of writing digits of
    # their fraction field.
    exe = build(tmp_path_factory, "float_check", variant)
    fractions = (0, 1, 2, 1 << 51, (1 << 51) | 1, (1 << 52) - 1, 0x8000000000001, 0x123456789ABCD)
    patterns = [sign | 0x7FF << 52 | f for sign in (0, 1 << 63) for f in fractions]
    result = subprocess.run([str(exe)], input="".join(f"{p:016x}\n" for p in patterns),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-500:] + result.stderr
    assert result.stdout.splitlines() == ["non-finite"] * len(patterns)


def test_float_text_matches_repr(tmp_path_factory, variant):
    exe = build(tmp_path_factory, "float_check", variant)
    seed = int(os.environ.get("TAVRIK_FLOAT_SEED", "20240611"))
    patterns = float_patterns(seed)
    result = subprocess.run([str(exe)], input="".join(f"{p:016x}\n" for p in patterns),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-500:] + result.stderr
    got = result.stdout.splitlines()
    assert len(got) == len(patterns)
    for p, text in zip(patterns, got):
        value = struct.unpack("<d", struct.pack("<Q", p))[0]
        assert text == expected_text(value), f"pattern {p:016x} ({value!r}), seed {seed}"
