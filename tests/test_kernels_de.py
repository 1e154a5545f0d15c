"""The decoder's pure kernels (whitespace, the string scanner, the UTF-8
check, the UTF-8 encoding of a str's storage, unescaping, number scanning and
float conversion), compiled alone from their sources with small C++ drivers
in tests/cpp and checked against independent oracles: CPython's UTF-8 codec,
`json.loads`, `float()` and reference readings of the grammar written here
or in the drivers. Each check runs in every kernel build variant (SIMD, SSE2
alone, scalar and, when the compiler supports it, under AddressSanitizer and
UBSan; tests/kernels.py), every one with the debug checks on. Cases are
copied into exactly sized heap blocks by the drivers, so the sanitized build
catches any read past a case."""
import json
import math
import random
import struct
import subprocess
import sys
from decimal import Decimal, localcontext

import pytest

from conftest import REPO
from kernels import run_cases, run_self_check

# The same on every interpreter: TAVRIK_SKIP_KERNEL_CHECKS=1 skips them (tests/conftest.py).
pytestmark = pytest.mark.kernels

SEED = 20261216

# ---- Whitespace -----------------------------------------------------------------


def test_skip_whitespace_stops_at_the_first_other_byte(build_kernel, kernel_variant):
    run_self_check(build_kernel("de_whitespace_check", kernel_variant))


# ---- String scanner -------------------------------------------------------------


def test_scan_string_finds_the_first_special_byte_and_ascii_prefix(build_kernel, kernel_variant):
    run_self_check(build_kernel("de_string_scan_check", kernel_variant))


# ---- UTF-8 check ------------------------------------------------------------------

# Sequences around every boundary of the well-formed ranges (RFC 3629 table):
# stray continuations, C0/C1 overlongs, E0/F0 overlongs, ED surrogates, F4
# beyond U+10FFFF, F5-FF, and cut-short sequences.
UTF8_PLANTS = [bytes([b]) for b in (0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF)] + [
    bytes.fromhex(h) for h in (
        "c280", "dfbf", "c0af", "c1bf", "e0a080", "e09f80", "e08080", "edbfbf", "ed9fbf", "eda080", "efbfbf",
        "f0908080", "f08f8080", "f48fbfbf", "f4908080", "f5808080", "e282", "f09f98", "f09f", "e2", "e282ac",
        "f09f9880", "c2c2", "e2ac82", "e282e282ac", "f0e28280", "ff80", "80c2", "c3bf", "c480", "efbfbd")
]
UTF8_BACKGROUNDS = [b"a", "é€\U0001f600".encode(), "\xff\u0100".encode()]


def utf8_cases():
    for bg in UTF8_BACKGROUNDS:
        for length in range(0, 71):
            base = (bg * 71)[:length]  # may end inside a character: a cut-short case of its own
            yield base
            for at in range(0, length + 1):
                for plant in UTF8_PLANTS:
                    yield base[:at] + plant + base[at:]


def cpython_verdict(data):
    try:
        data.decode("utf-8")
        return "ok"
    except UnicodeDecodeError as e:
        error_len = 0 if e.reason == "unexpected end of data" else e.end - e.start
        return f"{e.start} {error_len}"


def test_check_utf8_agrees_with_cpython_decoder(build_kernel, kernel_variant):
    exe = build_kernel("de_utf8_check", kernel_variant)
    cases = list(utf8_cases())
    if kernel_variant == "sanitized":
        cases = cases[::7]  # every plant still at many offsets; the sanitized build is slow
    got = run_cases(exe, cases)
    for case, line in zip(cases, got):
        assert line == cpython_verdict(case), case.hex()


def decode_cases():
    """Content for every width: the UTF-8 check's cases (each plant at every
    offset of runs of ASCII and of each width), and long runs of one width
    with a plant before, inside and after the 16-byte blocks."""
    for case in utf8_cases():
        for width in (1, 2, 4):
            yield width, case
    runs = ["a", "\xe9", "\u0416", "\u6f22", "\U0001f600", "\u0416\u6f22a"]
    # Stray and truncated sequences, and both sides of each range bound that
    # a two- or three-byte sequence must keep: overlong forms, U+0080, U+00FF
    # (the last code point of one-byte storage), U+0800, the surrogates; and
    # a zero byte, like those that pad the last bytes of the content.
    plants = (b"", b"a", b"\x80", b"\xc3\xa9", b"\xed\xa0\x80", b"\xe6\xbc", b"\xc0\x80", b"\xc1\xbf",
              b"\xc2\x80", b"\xc3\xbf", b"\xc4\x80", b"\xdf\xbf", b"\xe0\x9f\xbf", b"\xe0\xa0\x80",
              b"\xed\x9f\xbf", b"\xed\xbf\xbf", b"\xee\x80\x80", b"\xef\xbf\xbf", b"\xe6\xbc\xa2\xbc",
              b"\x00")
    for text in runs:
        for length in (15, 16, 17, 31, 32, 33, 47, 64, 100, 300):
            base = (text * length).encode()[:length * len(text.encode())]
            for plant in plants:
                for at in sorted({*range(0, 19), len(base) // 2, len(base) - 1, len(base)}):
                    if at <= len(base):
                        for width in (1, 2, 4):
                            yield width, base[:at] + plant + base[at:]


def expected_decode_line(width, data):
    count = sum(1 for b in data if b & 0xC0 != 0x80)
    head = f"{count} {max(data, default=0):02x} "
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return head + "invalid"
    if any(ord(c) >= 1 << (8 * width) for c in text):
        return head + "invalid"
    formats = {1: "<B", 2: "<H", 4: "<I"}
    return head + b"".join(struct.pack(formats[width], ord(c)) for c in text).hex()


def test_utf8_decoding_into_str_storage_agrees_with_cpython(build_kernel, kernel_variant):
    exe = build_kernel("de_utf8_decode_check", kernel_variant)
    cases = list(decode_cases())
    if kernel_variant == "sanitized":
        cases = cases[::7]
    got = run_cases(exe, [bytes([width]) + data for width, data in cases])
    for (width, data), line in zip(cases, got):
        assert line == expected_decode_line(width, data), (width, data.hex())


# Code points around every boundary of the UTF-8 lengths and the surrogates.
ENCODE_PLANTS = [0x00, 0x7F, 0x80, 0xFF, 0x100, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFF,
                 0x10000, 0x1F600, 0x10FFFF]


# One code point of each UTF-8 length that a unit width holds: ASCII, two
# bytes (Cyrillic), three (CJK), four (an emoji). The last of each fills the
# output block exactly when a whole text is made of it.
LENGTH_POINTS = {1: [0x61, 0xE9], 2: [0x61, 0x416, 0x65E5], 4: [0x61, 0x416, 0x65E5, 0x1F600]}


# The first of 0x60 code points of each UTF-8 length, per unit width.
RUN_STARTS = {1: [0x20, 0xA0], 2: [0x20, 0x400, 0x4E00], 4: [0x20, 0x400, 0x4E00, 0x1F300]}


def random_run_text(rng, width):
    """Runs of random lengths, each of code points of one UTF-8 length, now and
    then a boundary code point (a surrogate among them)."""
    plants = [cp for cp in ENCODE_PLANTS if cp < 1 << (8 * width)]
    units = []
    while len(units) < rng.randrange(0, 150):
        if rng.random() < 0.03:
            units.append(rng.choice(plants))
        else:
            low = rng.choice(RUN_STARTS[width])
            units += [low + rng.randrange(0x60) for _ in range(rng.choice([1, 1, 2, 3, 5, 8, 9, 13, 30]))]
    return units


def encode_cases():
    rng = random.Random(SEED)
    for width in (1, 2, 4):
        plants = [cp for cp in ENCODE_PLANTS if cp < 1 << (8 * width)]
        for length in range(0, 71):
            base = [ord("a") + i % 26 for i in range(length)]
            yield width, base
            for at in range(length + 1):
                for cp in plants:
                    yield width, base[:at] + [cp] + base[at:]
                    yield width, base[:at] + [cp, cp] + base[at:]
        # Every boundary code point at every position of text of one other length.
        for bg in LENGTH_POINTS[width][1:]:
            for length in range(0, 41):
                base = [bg] * length
                yield width, base
                for at in range(length + 1):
                    for cp in plants:
                        yield width, base[:at] + [cp] + base[at:]
        # Runs of one length, as long as a step or around it, at every offset
        # in text of another, across the ASCII blocks and the end.
        for bg in LENGTH_POINTS[width]:
            for cp in LENGTH_POINTS[width]:
                if cp == bg:
                    continue
                for run in (2, 3, 7, 8, 9, 16, 17):
                    for at in range(0, 72 - run + 1):
                        yield width, [bg] * at + [cp] * run + [bg] * (72 - run - at)
        for _ in range(400):
            yield width, random_run_text(rng, width)


def test_utf8_encoding_of_str_storage_agrees_with_cpython(build_kernel, kernel_variant):
    exe = build_kernel("de_utf8_encode_check", kernel_variant)
    cases = list(encode_cases())
    if kernel_variant == "sanitized":
        cases = cases[::5]
    formats = {1: "<B", 2: "<H", 4: "<I"}
    blobs = [bytes([w]) + b"".join(struct.pack(formats[w], u) for u in units) for w, units in cases]
    got = run_cases(exe, blobs)
    for (width, units), line in zip(cases, got):
        text = "".join(map(chr, units))
        try:
            want = text.encode("utf-8").hex()
        except UnicodeEncodeError:
            want = "surrogate"
        assert line == want, (width, units)


# ---- Unescaping ---------------------------------------------------------------------

# Kind codes of the decoder's failures.
UNEXPECTED_EOF, INVALID_UTF8, INVALID_ESCAPE, UNESCAPED_CONTROL = 0, 7, 8, 10
HEX = b"0123456789abcdefABCDEF"
SIMPLE_ESCAPES = {ord('"'): b'"', ord("\\"): b"\\", ord("/"): b"/", ord("b"): b"\b", ord("f"): b"\f",
                  ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t"}


def reference_unescape(data):
    """The escape loop read straight from the grammar: ("ok", consumed,
    content) or ("err", kind, consumed). `data` starts at a backslash."""
    out = bytearray()
    i = 0

    def code_unit(i):
        if len(data) - i < 4:
            return None, ("err", UNEXPECTED_EOF, i)
        four = data[i:i + 4]
        try:
            four.decode("utf-8")
        except UnicodeDecodeError:
            return None, ("err", INVALID_UTF8, i)
        if any(b not in HEX for b in four):
            return None, ("err", INVALID_ESCAPE, i + 4)
        return int(four, 16), None

    while True:
        b = data[i]
        i += 1
        if b == 0x5C:
            if i == len(data):
                return ("err", UNEXPECTED_EOF, i)
            e = data[i]
            i += 1
            if e in SIMPLE_ESCAPES:
                out += SIMPLE_ESCAPES[e]
            elif e == ord("u"):
                u, err = code_unit(i)
                if err:
                    return err
                i += 4
                if 0xDC00 <= u <= 0xDFFF:
                    return ("err", INVALID_ESCAPE, i)
                if 0xD800 <= u <= 0xDBFF:
                    if data[i:i + 2] != b"\\u":
                        return ("err", INVALID_ESCAPE, i)
                    i += 2
                    v, err = code_unit(i)
                    if err:
                        return err
                    i += 4
                    if not 0xDC00 <= v <= 0xDFFF:
                        return ("err", INVALID_ESCAPE, i)
                    u = 0x10000 + (u - 0xD800) * 0x400 + (v - 0xDC00)
                out += chr(u).encode()
            else:
                return ("err", INVALID_ESCAPE, i)
        elif b == 0x22:
            return ("ok", i, bytes(out))
        elif b < 0x20:
            return ("err", UNESCAPED_CONTROL, i)
        else:
            out.append(b)
        if i == len(data):
            return ("err", UNEXPECTED_EOF, i)


UNESCAPE_PLANTS = [
    b'\\"', b"\\\\", b"\\/", b"\\b", b"\\f", b"\\n", b"\\r", b"\\t", b"\\u00e9", b"\\u00E9", b"\\u0000", b"\\uffff",
    b"\\ud83d\\ude00", b"\\uDBFF\\uDFFF", b"\\ud83d", b"\\ude00", b"\\ud83d\\u0041", b"\\ud83dx", b"\\ud83d\\",
    b"\\ud83d\\u", b"\\ud83d\\ude0", b"\\u12",
    b"\\u+041", b"\\u\xff123", b"\\u00\xc3\xa9", b"\\x", b"\\", b"\x01", b"\x1f", b"\t", b'"', b"\x7f",
    "é€".encode(), b"\xff",
]


# Plain text, and a run of \u escapes of one, two, three and four UTF-8 bytes
# (cut at any length, so that it may end inside an escape), where each plant
# lands at every offset, inside escapes too.
UNESCAPE_BACKGROUNDS = [(b"abcdefghij" * 8, 71), (b"\\u0041\\u00e9\\u4E2D\\ud83d\\ude00\\u07FF" * 2, 51)]


def unescape_cases():
    for background, lengths in UNESCAPE_BACKGROUNDS:
        for length in range(0, lengths):
            base = background[:length]
            for end in (b'"', b'"tail', b""):
                yield b"\\n" + base + end
                for at in range(0, length + 1):
                    for plant in UNESCAPE_PLANTS:
                        yield b"\\t" + base[:at] + plant + base[at:] + end


def test_unescape_rest_follows_the_escape_grammar(build_kernel, kernel_variant):
    exe = build_kernel("de_unescape_check", kernel_variant)
    cases = list(unescape_cases())
    if kernel_variant == "sanitized":
        cases = cases[::5]
    got = run_cases(exe, cases)
    for case, line in zip(cases, got):
        want = reference_unescape(case)
        if want[0] == "ok":
            assert line == f"ok {want[1]} {want[2].hex()}", case
        else:
            assert line == f"err {want[1]} {want[2]}", case


# Pieces of valid string bodies: raw UTF-8 of every length and escapes of
# every kind; and ASCII text escaped to ASCII, the input of the 16-bit unit
# path (unescape_units), with \u escapes of one and two bytes a unit, at
# either end of the width of a one-byte str.
UNESCAPE_PIECES = {
    "any": ["a", "xyz", "é", "€", "\U0001f600", "\x7f", " ", "\\n", '\\"', "\\\\", "\\/", "\\b", "\\f", "\\r",
            "\\t", "\\u0041", "\\u00e9", "\\u20AC", "\\uD83D\\uDE00", "\\u0000", "0123456789abcdef" * 3],
    "ascii-escaped": ["a", "xyz", " ", "\x7f", "\\n", '\\"', "\\/", "\\u0041", "\\u007f", "\\u0080", "\\u00e9",
                      "\\u00FF", "\\u0100", "\\u20AC", "\\uFFFF", "\\uE000", "0123456789abcdef" * 3],
}


@pytest.mark.parametrize("pieces", list(UNESCAPE_PIECES))
def test_unescaped_content_matches_stdlib_json(build_kernel, pieces):
    # Random valid bodies: the content must be json.loads' string, in UTF-8
    # (the check also holds unescape_units to the same content).
    exe = build_kernel("de_unescape_check", "simd")
    rng = random.Random(SEED)
    pieces = UNESCAPE_PIECES[pieces]
    bodies = ["\\n" + "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 40))) for _ in range(3000)]
    got = run_cases(exe, [(b + '"').encode() for b in bodies])
    for body, line in zip(bodies, got):
        content = json.loads('"' + body + '"').encode()
        assert line == f"ok {len(body.encode()) + 1} {content.hex()}", (SEED, body)


# ---- Numbers ------------------------------------------------------------------------

UNEXPECTED_EOF, EXPECTED_DIGIT = 0, 5
DIGITS = b"0123456789"


def reference_scan(data):
    """The number grammar read straight: ("err", kind, consumed) or
    (kind, length) with kind "int" or "float"."""
    i = 0

    def digit(i):
        if i == len(data):
            return ("err", UNEXPECTED_EOF, i)
        if data[i] not in DIGITS:
            return ("err", EXPECTED_DIGIT, i + 1)
        return None

    def more_digits(i):
        while i < len(data) and data[i] in DIGITS:
            i += 1
        return i

    if data[i:i + 1] == b"-":
        i += 1
    if err := digit(i):
        return err
    i = i + 1 if data[i] == ord("0") else more_digits(i + 1)
    kind = "int"
    if i < len(data) and data[i] == ord("."):
        kind = "float"
        if err := digit(i + 1):
            return err
        i = more_digits(i + 2)
    if i < len(data) and data[i] in b"eE":
        kind = "float"
        i += 1
        if i < len(data) and data[i] in b"+-":
            i += 1
        if err := digit(i):
            return err
        i = more_digits(i + 1)
    return (kind, i)


def expected_number_line(data):
    want = reference_scan(data)
    if want[0] == "err":
        return f"err {want[1]} {want[2]}"
    kind, length = want
    text = data[:length].decode()
    if kind == "int":
        sign = "-" if text[0] == "-" else ""
        digits = length - len(sign)
        return f"int {length} {sign + str(abs(int(text))) if digits <= 19 else '-'}"
    value = float(text)
    if value in (float("inf"), float("-inf")):
        return f"float {length} inf"
    return f"float {length} {struct.unpack('<Q', struct.pack('<d', value))[0]:016x}"


def random_number_texts(rng):
    """Float texts of every shape the conversion distinguishes: short and long
    digit strings, leading and trailing zeros, exponents across and beyond the
    double range, the shortest digits of random doubles and halfway points."""
    for _ in range(4000):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 30)))
        point = rng.randrange(0, len(digits) + 1)
        text = digits[:point].lstrip("0") or "0"
        if point < len(digits):
            text += "." + digits[point:]
        if rng.random() < 0.6:
            exponent = rng.randrange(0, 340 if rng.random() < 0.9 else 100000)
            text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(exponent)
        yield rng.choice(["", "-"]) + text
    for _ in range(3000):
        bits = rng.getrandbits(64)
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if x != x or x in (float("inf"), float("-inf")):
            continue
        yield repr(x).replace("inf", "1e999")
        # Longer expansions land on or near the halfway points between doubles.
        yield f"{x:.25e}"
        yield f"{x:.17e}"
    # Exact ties between two doubles that fit 19 digits: a 54-bit odd
    # significand (halfway between two 53-bit ones) times a small power of two.
    for _ in range(2000):
        t = rng.getrandbits(53) | (1 << 53) | 1
        j = rng.randrange(-2, 11)
        if j >= 0:
            yield str(t << j) + rng.choice([".0", "e0", ""])
        else:
            yield str(t * 5**-j)[:-(-j)] + "." + str(t * 5**-j)[-(-j):]
    # Halfway points between random doubles, exact (up to 767 digits; those
    # of integers from 2^53 up have at most 19), and with a tail past the 800
    # digits that the exact conversion keeps: zeros (still a tie) or zeros
    # and a 1 (a hair above).
    with localcontext() as ctx:
        ctx.prec = 3000
        for i in range(400):
            if i % 4:
                x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(63)))[0]
            else:
                x = float(rng.randrange(2**53, 2**64))
            above = math.nextafter(x, math.inf)
            if not math.isfinite(above):
                continue
            mantissa, exponent = f"{(Decimal(x) + Decimal(above)) / 2:e}".split("e")
            for tail in ("", "0" * 900, "0" * 900 + "1"):
                yield mantissa + ("." if tail and "." not in mantissa else "") + tail + "e" + exponent
    for k in range(-350, 330):
        yield f"1e{k}"
        yield f"9.999999999999999e{k}"
    yield from [
        "0.1", "-0.0", "1E2", "1e400", "-1e400", "1e-400", "-1e-400", "4.9e-324", "2.4703282292062327e-324",
        "2.4703282292062328e-324", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
        "0." + "0" * 400 + "1", "1" * 400 + ".5", "9007199254740993", "9007199254740993.0",
        "2.2250738585072011e-308", "1" + "0" * 30 + "e-30", "0e99999999999999999999", "123456789012345678901234e-5",
    ]


NUMBER_PLANTS = [b"-", b"+", b".", b"e", b"E", b"x", b"0", b"9", b" ", b",", b"]", b"\x00"]


def number_cases(rng):
    texts = [t.encode() for t in random_number_texts(rng)]
    yield from texts
    # Every byte of interest planted at every offset of a long number, and
    # every prefix of it (texts that end early).
    long = b"-1234567890.0987654321e+123"
    for at in range(1, len(long) + 1):
        yield long[:at]
        for plant in NUMBER_PLANTS:
            case = long[:at] + plant + long[at + 1:]
            if case[:1] in (b"-",) or case[:1].isdigit():
                yield case
    for n in range(1, 71):
        yield b"9" * n
        yield b"-" + b"9" * n
        yield b"0." + b"0" * n
        yield b"1" + b"0" * n + b".0e-" + str(n).encode()
        yield b"7" * n
        yield b"-" + b"8" * n
        yield b"1." + b"5" * n
        yield b"1" * n + b"e-" + b"3" * (n % 5 + 1)


def test_number_scan_and_conversion_match_float(build_kernel, kernel_variant):
    exe = build_kernel("de_number_check", kernel_variant)
    rng = random.Random(SEED)
    cases = list(number_cases(rng))
    got = run_cases(exe, cases)
    for case, line in zip(cases, got):
        assert line == expected_number_line(case), (SEED, case)


def test_pow5_table_is_what_its_script_generates():
    script = subprocess.run([sys.executable, str(REPO / "tools/gen_pow5.py")], capture_output=True, text=True,
                            check=True)
    assert (REPO / "src/de/pow5_table.inc").read_text() == script.stdout
