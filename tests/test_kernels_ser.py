"""The encoder's pure kernels (string escaping, integer digits, float text,
escaping and widening into a str's code units), each checked alone by a small
C++ program compiled from the sources in every kernel build variant (SIMD,
SSE2 alone, scalar, and under AddressSanitizer + UndefinedBehaviorSanitizer
when the compiler supports it; tests/kernels.py). Inputs are exactly sized
heap blocks, so that an over-read or over-write is caught."""
import math
import os
import random
import struct
import subprocess

import pytest

from kernels import run_self_check
from oracles import float_text as expected_text

# The same on every interpreter: TAVRIK_SKIP_KERNEL_CHECKS=1 skips them (tests/conftest.py).
pytestmark = pytest.mark.kernels


@pytest.mark.parametrize("name", ["escape_check", "digits_check", "wide_check"])
def test_kernel_against_reference(build_kernel, kernel_variant, name):
    run_self_check(build_kernel(name, kernel_variant))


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


def test_float_text_refuses_non_finite(build_kernel, kernel_variant):
    # Every NaN (quiet, signalling, with payloads, either sign) and both
    # infinities: the formatter reports them instead of writing digits of
    # their fraction field.
    exe = build_kernel("float_check", kernel_variant)
    fractions = (0, 1, 2, 1 << 51, (1 << 51) | 1, (1 << 52) - 1, 0x8000000000001, 0x123456789ABCD)
    patterns = [sign | 0x7FF << 52 | f for sign in (0, 1 << 63) for f in fractions]
    result = subprocess.run([str(exe)], input="".join(f"{p:016x}\n" for p in patterns),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-500:] + result.stderr
    assert result.stdout.splitlines() == ["non-finite"] * len(patterns)


def test_float_text_matches_repr(build_kernel, kernel_variant):
    exe = build_kernel("float_check", kernel_variant)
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
