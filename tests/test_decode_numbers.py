"""Number decoding: the integer paths and the correctly rounded float
conversion, checked against Python's own int() and float()."""
import math
import random
import struct
import sys
from decimal import Decimal, getcontext, localcontext

import pytest

from tavrik import Fragment, loadb, loads

SEED = 20261216


@pytest.mark.parametrize(
    "text, expected",
    [
        ("0", 0),
        ("-0", 0),
        ("7", 7),
        ("-7", -7),
        ("9999999999999999", 9999999999999999),  # 16 bytes: unchecked
        ("-999999999999999", -999999999999999),  # 16 bytes with the sign
        ("10000000000000000", 10000000000000000),  # 17 bytes: checked
        ("-9999999999999999", -9999999999999999),
        ("9223372036854775807", 2**63 - 1),  # the largest int made from a signed 64-bit value
        ("9223372036854775808", 2**63),  # the smallest made from an unsigned one
        ("1073741824", 2**30),  # beyond one internal digit of the interpreter's int
        ("18446744073709551615", 2**64 - 1),
        ("18446744073709551616", 2**64),
        ("99999999999999999999", 99999999999999999999),
        ("-9223372036854775808", -(2**63)),
        ("-9223372036854775809", -(2**63) - 1),
        ("-18446744073709551616", -(2**64)),
        ("123456789012345678901234567890", 123456789012345678901234567890),
        ("-0.0", -0.0),
        ("0.0", 0.0),
        ("1E2", 100.0),
        ("1e+2", 100.0),
        ("1.5e-2", 0.015),
        ("0.1", 0.1),
        ("1e-400", 0.0),
        ("-1e-400", -0.0),
        ("0e999999999999999999999", 0.0),
        ("1e-99999999999999999999", 0.0),
        ("-1e-99999999999999999999", -0.0),
        ("0." + "0" * 400 + "1", 0.0),
        ("1" + "0" * 400 + ".0e-800", 0.0),
        ("1" + "0" * 400 + ".0e-700", 1e-300),
        ("-0.000e-99999999999999999999", -0.0),
        ("2.4703282292062327e-324", 0.0),  # just below half the smallest subnormal
        ("-2.4703282292062327e-324", -0.0),
        ("2.4703282292062328e-324", 5e-324),  # just above it
        ("4.9406564584124654e-324", 5e-324),
        ("2.2250738585072011e-308", 2.225073858507201e-308),
        ("1.7976931348623157e308", sys.float_info.max),
        ("1.7976931348623158e308", sys.float_info.max),
        ("1" + "0" * 308, 10**308),  # an integer text stays an int
    ],
)
def test_number_values(text, expected):
    for result in (loads(text), loadb(text.encode()), loads(f"[{text}]")[0]):
        assert type(result) is type(expected)
        assert result == expected
        if isinstance(expected, float):
            assert math.copysign(1, result) == math.copysign(1, expected)
    Fragment(text.encode())


def test_digit_runs_of_every_length_at_every_offset():
    # Digit runs are read eight at a time, and the run that ends a word by
    # its length (one at a time, a word of four, a padded word of eight):
    # every split of integer and fraction digits, at the end of the input and
    # with bytes after it, must give int()'s and float()'s values.
    digits = "31415926535897932384626433"
    for a in range(1, 21):
        for b in range(0, 21):
            text = ("-" if (a + b) % 3 == 0 else "") + digits[:a] + ("." + digits[a : a + b] if b else "")
            expected = float(text) if b else int(text)
            for doc in (text, f"[{text},   1]", f" {text}" + " " * 9):
                got = loadb(doc.encode())
                got = got[0] if isinstance(got, list) else got
                assert type(got) is type(expected) and got == expected, doc


def tie(x, tail=""):
    """The exact decimal halfway between the double x and the next one up
    (2^1024 above the largest), with `tail` appended to its digits."""
    with localcontext() as ctx:
        ctx.prec = 3000
        above = math.nextafter(x, math.inf)
        mid = (Decimal(x) + (Decimal(above) if math.isfinite(above) else Decimal(2) ** 1024)) / 2
        _, digits, exponent = mid.as_tuple()
    mantissa = "".join(map(str, digits)) + tail
    return f"{mantissa[0]}.{mantissa[1:] or '0'}e{exponent + len(digits) - 1}"


def below_tie(x, places):
    """The tie above x less one unit in its `places`-th significant digit."""
    with localcontext() as ctx:
        ctx.prec = 3000
        mid = Decimal(tie(x))
        return f"{mid - Decimal(10) ** (mid.adjusted() - places):e}"


def short_id(text):
    return text if len(text) <= 40 else f"{text[:24]}...({len(text)} bytes)"


SMALLEST_NORMAL = sys.float_info.min
LARGEST_SUBNORMAL = math.nextafter(SMALLEST_NORMAL, 0)
ONE_UP = math.nextafter(1.0, 2)


@pytest.mark.parametrize(
    "text",
    ["1e400", "-1e400", "1.7976931348623159e308", "17976931348623159" + "0" * 292 + ".0", "0.001e312", "1e99999999999999999999",
     # halfway between the largest double and 2^1024: to the even 2^1024
     tie(sys.float_info.max), "-" + tie(sys.float_info.max, "0" * 900)],
    ids=short_id,
)
def test_float_overflow_is_invalid_in_both_modes(text):
    for call in (loads, lambda t: loadb(t.encode()), lambda t: Fragment(t.encode())):
        with pytest.raises(ValueError) as info:
            call(text)
        assert str(info.value) == "invalid number"
        assert info.value.__notes__ == [f"at input location {len(text)}"]


# Texts whose rounding the first 19 digits cannot settle: exact ties between
# two doubles (to even), and texts a hair either side of one, the hair as far
# as 900 digits down, beyond the 800 digits that the exact conversion keeps.
@pytest.mark.parametrize(
    "text",
    [
        tie(1.0),  # down to the even 1.0
        tie(1.0, "0" * 900),  # trailing zeros keep it a tie
        tie(1.0, "0" * 900 + "1"),  # a hair above: up
        tie(ONE_UP),  # up to the even neighbour
        below_tie(ONE_UP, 900),  # a hair below: down
        below_tie(ONE_UP, 20),
        tie(0.0),  # half the smallest subnormal: down to zero
        tie(0.0, "0" * 900 + "1"),  # a hair above: the smallest subnormal
        tie(5e-324),  # to the even 1e-323
        below_tie(5e-324, 900),
        tie(LARGEST_SUBNORMAL),  # up into the normal range
        below_tie(LARGEST_SUBNORMAL, 900),
        "2.2250738585072012e-308",
        "2.2250738585072011e-308",
        tie(1e308),
        tie(1e308, "0" * 850 + "1"),
        tie(2.5e-320),
        below_tie(sys.float_info.max, 900),  # the largest double; the tie itself overflows
        "9007199254740993." + "0" * 30,  # 2^53 + 1: a tie, down to the even 2^53
        "9007199254740993." + "0" * 30 + "1",
        "9007199254740993." + "0" * 900,  # 16 significant digits, and zeros past the 800 kept
        "9007199254740993." + "0" * 900 + "1",
        "9999999999999999999.5e-3",  # 19 nines and more: one more unit makes 10^19
        "9" * 25 + "e-6",
        "-" + "9" * 19 + "5" + "e-320",
        "1" * 100000 + "e-99990",  # a long text converts in bounded time
        "0." + "0" * 100000 + "2" * 30 + "e100010",
    ],
    ids=short_id,
)
def test_hard_floats_match_float(text):
    expected = float(text)
    assert math.isfinite(expected)
    for got in (loads(text), loadb(text.encode()), loads(f"[{text}]")[0]):
        assert type(got) is float
        assert struct.pack("<d", got) == struct.pack("<d", expected), text[:60]
    Fragment(text.encode())


def test_int_digit_limit_passes_through_with_note():
    text = "1" * 5000
    Fragment(text.encode())  # validation never converts integers
    for call in (loads, lambda t: loadb(t.encode())):
        with pytest.raises(ValueError) as info:
            call(f"[{text}]")
        assert "limit" in str(info.value) and str(info.value) != "invalid number"
        assert info.value.__notes__ == ["at input location 5001"]
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        assert loads(text) == int(text)
        assert loads("-" + text) == -int(text)
    finally:
        sys.set_int_max_str_digits(old)


def test_random_integers_match_int():
    rng = random.Random(SEED)
    texts = []
    for digits in range(1, 45):
        for _ in range(20):
            body = str(rng.randint(1, 9)) + "".join(rng.choice("0123456789") for _ in range(digits - 1))
            texts.append(body)
            texts.append("-" + body)
    for text in texts:
        assert loads(text) == int(text), f"seed {SEED}: {text}"


# ---- Floats against float() ------------------------------------------------------


def json_number(rng, digits, exponent_range, exponent_signs=("", "+", "-")):
    """A JSON float text: `digits` significant digits with a random point and exponent."""
    mantissa = str(rng.randint(1, 9)) + "".join(rng.choice("0123456789") for _ in range(digits - 1))
    point = rng.randint(0, len(mantissa))
    if point == 0:
        text = "0." + "0" * rng.randint(0, 5) + mantissa
    elif point == len(mantissa):
        text = mantissa + ".0"
    else:
        text = mantissa[:point] + "." + mantissa[point:]
    if rng.random() < 0.7:
        text += rng.choice("eE") + rng.choice(exponent_signs) + str(rng.randint(*exponent_range))
    return rng.choice(["", "-"]) + text


def exact_text(value: Decimal) -> str:
    """The exact decimal expansion of `value` in JSON notation."""
    sign, digits, exponent = value.as_tuple()
    mantissa = "".join(map(str, digits))
    return ("-" if sign else "") + mantissa[0] + "." + (mantissa[1:] or "0") + f"e{exponent + len(mantissa) - 1}"


def halfway_texts(rng, count):
    """Exact midpoints between neighbouring doubles (ties), and a hair either side."""
    getcontext().prec = 2000
    out = []
    specials = [0.0, 5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308, 1.0, 9007199254740992.0,
                sys.float_info.max]
    values = specials + [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(63)))[0] for _ in range(count)]
    for x in values:
        if not math.isfinite(x):
            continue
        above = math.nextafter(x, math.inf)
        upper = Decimal(above) if math.isfinite(above) else Decimal(2) ** 1024
        mid = (Decimal(x) + upper) / 2
        tiny = Decimal(10) ** (mid.adjusted() - 60)
        for v in (mid, mid + tiny, mid - tiny):
            text = exact_text(v)
            out += [text, "-" + text] if not text.startswith("-") else [text]
    return out


def random_bit_pattern_texts(rng, count):
    out = []
    for _ in range(count):
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if not math.isfinite(x):
            continue
        out.append(repr(x).replace("inf", "1e999"))
        out.append(f"{x:.25e}")
        out.append(f"{x:.16e}")
    return out


def test_random_floats_match_float():
    rng = random.Random(SEED)
    texts = []
    texts += [json_number(rng, rng.randint(1, 20), (0, 30)) for _ in range(3000)]
    texts += [json_number(rng, rng.randint(15, 25), (280, 330)) for _ in range(1000)]
    texts += [json_number(rng, rng.randint(1, 800), (0, 400)) for _ in range(500)]
    texts += ["1e-" + str(rng.randint(300, 345)) for _ in range(200)]
    texts += [json_number(rng, rng.randint(1, 40), (300, 345), ("-",)) for _ in range(1000)]
    texts += halfway_texts(rng, 300)
    texts += random_bit_pattern_texts(rng, 2000)
    checked = 0
    for text in texts:
        expected = float(text)
        if math.isinf(expected):
            for call in (loads, lambda t: Fragment(t.encode())):
                with pytest.raises(ValueError) as info:
                    call(text)
                assert str(info.value) == "invalid number", f"seed {SEED}: {text}"
            continue
        got = loadb(text.encode())
        assert type(got) is float
        assert got == expected and math.copysign(1, got) == math.copysign(1, expected), f"seed {SEED}: {text}"
        Fragment(text.encode())
        checked += 1
    assert checked > 5000
