"""Float output: shortest round-trip digits in the encoder's fixed layout.

The expected text is derived from Python's repr(): its digits and exponent are
laid out independently of the encoder (decimal layout for exponents -5..15,
otherwise d.ddd followed by a signed exponent without leading zeros).
Set TAVRIK_FLOAT_SEED to replay a random run, TAVRIK_FLOAT_SWEEP=<count> to
compare <count> further random doubles.
"""

import math
import os
import random
import runpy
import struct
import sys
from pathlib import Path

import pytest

import tavrik
from oracles import float_text as expected_text

ROOT = Path(__file__).resolve().parents[1]


def check_bulk(values, context=""):
    """One dumps of the whole list, compared element by element."""
    got = tavrik.dumps(values)[1:-1].split(",")
    assert len(got) == len(values)
    expected = [expected_text(v) for v in values]
    bad = [(v, g, e) for v, g, e in zip(values, got, expected) if g != e]
    if bad:
        shown = "\n".join(f"  {v!r} ({struct.pack('<d', v).hex()}): got {g}, expected {e}"
                          for v, g, e in bad[:20])
        pytest.fail(f"{len(bad)} of {len(values)} wrong {context}\n{shown}")


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def bits_of(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def random_doubles(rng, count):
    """Finite doubles from uniformly random 64-bit patterns."""
    raw = struct.unpack(f"<{count}d", rng.randbytes(8 * count))
    return [v for v in raw if math.isfinite(v)]


def short_decimals(rng, count):
    """Doubles read from random decimals of 1..17 digits, and their neighbours:
    the values of real data, where a shorter candidate often lies at an end of
    the rounding interval."""
    out = []
    for _ in range(count):
        digits = rng.randrange(1, 10 ** rng.randrange(1, 18))
        v = float(f"{digits}e{rng.randrange(-330, 300)}")
        if math.isfinite(v) and v != 0:
            out += (v, math.nextafter(v, 0.0), math.nextafter(v, math.inf))
    return out


def neighbours(value, count):
    """`count` consecutive doubles on each side of a positive value."""
    b = bits_of(value)
    return [from_bits(x) for x in range(max(b - count, 1), min(b + count, 0x7FF0000000000000))]


@pytest.fixture(scope="module")
def seed():
    """A fresh seed per run unless TAVRIK_FLOAT_SEED replays one; failures name it."""
    return int(os.environ.get("TAVRIK_FLOAT_SEED", random.randrange(2**32)))


def test_random_bit_patterns(seed):
    rng = random.Random(seed)
    values = random_doubles(rng, 1_000_000)
    values += [-v for v in short_decimals(rng, 100_000)]
    check_bulk(values, f"(TAVRIK_FLOAT_SEED={seed})")


@pytest.mark.skipif(not os.environ.get("TAVRIK_FLOAT_SWEEP"), reason="set TAVRIK_FLOAT_SWEEP=<count>")
def test_sweep(seed):
    rng = random.Random(seed)
    remaining = int(os.environ["TAVRIK_FLOAT_SWEEP"])
    while remaining > 0:
        chunk = min(remaining, 1_000_000)
        check_bulk(random_doubles(rng, chunk) + short_decimals(rng, chunk // 10),
                   f"(TAVRIK_FLOAT_SEED={seed})")
        remaining -= chunk


def test_every_exponent():
    # Every exponent field, with the smallest, largest and some other
    # fractions: the table index, the shift per exponent and, for fraction 0,
    # the asymmetric interval of powers of two.
    rng = random.Random(7)
    fractions = (0, 1, 2, 3, (1 << 52) - 1, (1 << 51), rng.getrandbits(52), rng.getrandbits(52))
    check_bulk([from_bits(e << 52 | f) for e in range(0x7FF) for f in fractions if e or f])


def test_special_ranges():
    values = [float(f"1e{k}") for k in range(-323, 309)]
    values += [2.0**e for e in range(-1074, 1024)]
    values += [from_bits(b) for b in range(1, 2000)]  # smallest subnormals
    values += neighbours(2.2250738585072014e-308, 2000)  # subnormal/normal border
    values += neighbours(sys.float_info.max, 2000)
    # Integers around 2^53; above 2^50 the exact value sits on half units and
    # multiples of ten sit on the ends of the rounding interval (tie breaks).
    for e in (50, 51, 52, 53, 54, 55, 56):
        values += neighbours(2.0**e, 3000)
    # Where the layout switches between fixed and exponent notation.
    for border in (1e-5, 1e-6, 1e15, 1e16, 1e17, 9.999999999999999e-6, 9999999999999998.0):
        values += neighbours(border, 50)
    values += [float(n) for n in range(0, 100_000, 7)]
    values += [n / 1000 for n in range(0, 100_000, 13)]
    check_bulk(values + [-v for v in values])


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (1.0, "1.0"),
        (-0.0, "-0.0"),
        (0.0, "0.0"),
        (0.1, "0.1"),
        (-1.5, "-1.5"),
        (123.456, "123.456"),
        (100.0, "100.0"),
        (0.000123, "0.000123"),
        (1e-5, "0.00001"),
        (1e-6, "1e-6"),
        (1e15, "1000000000000000.0"),
        (1e16, "1e+16"),
        (123456789012345678.0, "1.2345678901234568e+17"),
        (1.5e300, "1.5e+300"),
        (1.2345e-7, "1.2345e-7"),
        (5e-324, "5e-324"),
        (1e-323, "1e-323"),
        (2.225073858507201e-308, "2.225073858507201e-308"),  # largest subnormal
        (2.2250738585072014e-308, "2.2250738585072014e-308"),  # smallest normal
        (1.7976931348623157e308, "1.7976931348623157e+308"),
        (-1.7976931348623157e308, "-1.7976931348623157e+308"),
        (9007199254740993.0, "9007199254740992.0"),
        (18014398509482008.0, "1.801439850948201e+16"),  # bound on a multiple of ten
        (2.0**50 + 0.25, "1125899906842624.2"),  # exact tie, rounds to even
        (2.0**50 + 0.75, "1125899906842624.8"),
    ],
)
def test_layout(value, text):
    assert tavrik.dumps(value) == text
    assert tavrik.dumpb([value]) == f"[{text}]".encode()
    assert expected_text(value) == text


def test_dumpb_agrees():
    values = random_doubles(random.Random(3), 10_000)
    assert tavrik.dumpb(values) == tavrik.dumps(values).encode()


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, -math.nan])
@pytest.mark.parametrize("hook", [None, lambda o: 0])
def test_non_finite_refused(value, hook):
    for obj in (value, [1.0, value], {"a": value}):
        with pytest.raises(ValueError, match="^non-finite floating point number$"):
            tavrik.dumps(obj, object_hook=hook)
        with pytest.raises(ValueError, match="^non-finite floating point number$"):
            tavrik.dumpb(obj, object_hook=hook)


def test_float_subclass_written_from_value():
    class Shouty(float):
        def __repr__(self):
            return "LOUD"

        __str__ = __repr__

        def __float__(self):
            return 2.0

    assert tavrik.dumps([Shouty(0.1), Shouty(-1e300)]) == "[0.1,-1e+300]"


def test_pow10_table_is_generated():
    table = ROOT / "src" / "ser" / "pow10_table.inc"
    script = runpy.run_path(str(ROOT / "tools" / "gen_pow10.py"))
    assert script["render"]() == table.read_text()
    script["check_logarithms"]()  # the writer's log approximations, over the table's range
    entries = [line for line in table.read_text().splitlines() if line.startswith("{")]
    assert len(entries) == 617
    assert entries[0].startswith("{0xff77b1fcbebcdc4f, ")
    assert entries[0].endswith("// 1e-292") and entries[-1].endswith("// 1e324")
