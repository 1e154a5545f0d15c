"""Properties of the decoder's fast paths, checked on generated data against
the standard library's `json` and against validation mode (`Fragment`):
one-pass number reading with its short-cut float conversions, and string
reading (block scanning, unescaping, building the `str` at its final width,
reading a `str` input of any width)."""
import gc
import json
import math
import struct
import sys

import pytest
from hypothesis import example, given, settings, strategies as st

from oracles import outcome, same
from tavrik import Fragment, loadb, loads

pytestmark = pytest.mark.filterwarnings("ignore::hypothesis.errors.HypothesisWarning")


def agree_with_fragment(data):
    """Fragment accepts exactly what loadb accepts, and fails the same way."""
    built = outcome(loadb, data)
    checked = outcome(lambda d: Fragment(d) and None, data)
    if built[0] == "ok":
        assert checked == ("ok", None)
    else:
        assert checked == built
    return built


# ---- Numbers --------------------------------------------------------------------

digit_runs = st.text("0123456789", min_size=1, max_size=30)


@st.composite
def float_texts(draw):
    """Float texts of every shape: integer part, fraction with leading zeros,
    long significands, exponents across and beyond the double range."""
    integer = draw(digit_runs).lstrip("0") or "0"
    text = draw(st.sampled_from(["", "-"])) + integer
    if draw(st.booleans()):
        text += "." + "0" * draw(st.integers(0, 25)) + draw(digit_runs)
    if draw(st.booleans()) or "." not in text:
        exponent = draw(st.integers(0, 400) | st.integers(0, 10**6))
        text += draw(st.sampled_from("eE")) + draw(st.sampled_from(["", "+", "-"])) + str(exponent)
    return text


def double_texts():
    """Texts of random doubles: shortest, long and truncated expansions."""
    bits = st.integers(0, 2**64 - 1).map(lambda b: struct.unpack("<d", struct.pack("<Q", b))[0])
    finite = bits.filter(math.isfinite)
    return st.builds(lambda x, fmt: fmt(x), finite, st.sampled_from([repr, "{:.17e}".format, "{:.25e}".format,
                                                                       "{:.12e}".format, "{:.20f}".format]))


@settings(max_examples=1500, deadline=None)
@given(float_texts() | double_texts() | st.integers(-(10**25), 10**25).map(str))
@example("9007199254740993")
@example("9007199254740993.0")
@example("-9223372036854775808")
@example("18446744073709551616")
@example("0." + "0" * 30 + "1e30")
@example("2.2250738585072011e-308")
@example("1.7976931348623158e308")
def test_numbers_decode_like_stdlib(text):
    for doc in (text, f"[{text}]", f'{{"k":{text},"l":[{text}, 0]}}'):
        built = agree_with_fragment(doc.encode())
        expected = json.loads(doc)
        if any(math.isinf(v) for v in _numbers(expected)):
            assert built[:2] == (ValueError, "invalid number")
            continue
        assert built[0] == "ok", (doc, built)
        assert same(built[1], expected), doc
        assert same(loads(doc), expected)


@settings(max_examples=500, deadline=None)
@given(
    st.lists(
        st.tuples(float_texts() | double_texts() | st.integers(-(10**25), 10**25).map(str) | st.just('"s"'),
                  st.sampled_from([",", ", ", ",  ", " ,", ",\n", ",\t"])),
        min_size=1,
        max_size=12,
    ),
    st.integers(0, 20),
)
def test_number_runs_decode_like_stdlib(items, pad):
    # Arrays of numbers with every kind of separator, broken by a string;
    # the padding moves the last items across the end of the input.
    doc = "[" + "".join(text + sep for text, sep in items[:-1]) + items[-1][0] + "]" + " " * pad
    built = agree_with_fragment(doc.encode())
    expected = json.loads(doc)
    if any(math.isinf(v) for v in _numbers(expected)):
        assert built[:2] == (ValueError, "invalid number")
        return
    assert built[0] == "ok", (doc, built)
    assert same(built[1], expected), doc


def _numbers(value):
    if isinstance(value, list):
        for v in value:
            yield from _numbers(v)
    elif isinstance(value, dict):
        for v in value.values():
            yield from _numbers(v)
    elif isinstance(value, float):
        yield value


# ---- Lists -----------------------------------------------------------------------


@pytest.mark.parametrize("text", [
    "[1]", "[1,2]", "[-0.5, 2e3]", "[1,2,3]", "[[1,2],[3,4]]", '["a", {"b": [null]}, true]',
    "[" + ",".join(map(str, range(1000))) + "]",
])
def test_decoded_lists_are_ordinary_lists(text):
    # A list is made at its final size with its items moved in: it must hold
    # exactly them, sized as a list of that many items, and grow, shrink and
    # be freed as any other.
    for decoded in (loads(text), loadb(text.encode())):
        expected = json.loads(text)
        assert decoded == expected
        assert sys.getsizeof(decoded) == sys.getsizeof([None] * len(expected))
        assert gc.is_tracked(decoded)
        # The collector sees every item (a list shows them last to first).
        assert all(a is b for a, b in zip(gc.get_referents(decoded), reversed(decoded), strict=True))
        decoded.extend(range(50))
        expected.extend(range(50))
        del decoded[1:30]
        del expected[1:30]
        decoded.insert(0, decoded.pop())
        expected.insert(0, expected.pop())
        assert decoded == expected
        decoded.clear()
        assert decoded == [] and sys.getsizeof(decoded) == sys.getsizeof([])


# ---- Strings ----------------------------------------------------------------------

# Text of every str width: ASCII, Latin-1, the BMP, astral planes; no lone
# surrogates (those cannot be encoded).
wide_texts = st.text(st.characters(exclude_categories=["Cs"]), max_size=80) | st.text(
    st.sampled_from("a\"\\/\b\f\n\r\t\x00\x1f\x7f\x80\xe9\xff\u0100\u07ff\u0800\u2028\uffff\U00010000\U0010ffff"),
    max_size=80,
)


@st.composite
def string_documents(draw):
    """A document of strings (values and keys) in JSON notation, with and
    without escapes, plus padding that moves them across block boundaries."""
    values = draw(st.lists(wide_texts, min_size=1, max_size=6))
    ensure_ascii = draw(st.booleans())
    pad = " " * draw(st.integers(0, 17))
    members = ",".join(
        json.dumps(v, ensure_ascii=ensure_ascii) + ":" + json.dumps(v[::-1], ensure_ascii=not ensure_ascii)
        for v in values
    )
    return pad + "[" + ",".join(json.dumps(v, ensure_ascii=ensure_ascii) for v in values) + ",{" + members + "}]"


@settings(max_examples=1000, deadline=None)
@given(string_documents())
@example('["\\u00e9", "é", "\\ud83d\\ude00", "😀", "ab\\"cd", "\\\\"]')
@example('["' + "é" * 40 + '\\n' + "€" * 40 + '"]')
# One scratch buffer serves every escaped string of a call: a long escaped
# string, then shorter ones, then an ASCII one after non-ASCII ones.
@example('["' + "x" * 300 + '\\t", {"\\u00e9\\n": "\\n"}, "ab\\"", "\\u00ff' + "y" * 40 + '", "\\/"]')
def test_strings_decode_like_stdlib(text):
    expected = json.loads(text)
    size_before = sys.getsizeof(text)
    got = loads(text)
    assert sys.getsizeof(text) == size_before  # no UTF-8 form left cached on the input
    assert same(got, expected)
    built = agree_with_fragment(text.encode())
    assert built[0] == "ok" and same(built[1], expected)
    # Every key is a new object, made for its own dict.
    again = loadb(text.encode())
    for key, other in zip(got[-1], again[-1]):
        if len(key) > 1:
            assert key is not other


# Characters whose escapes take each path of the escape loop: one-, two- and
# three-byte UTF-8, the edges of the surrogate range, astral pairs.
dense_characters = st.sampled_from(
    "a\x00\x1f\x7f\x80\xe9\u07ff\u0800\u4e2d\ud7ff\ue000\uffff\U00010000\U0001f600\U0010ffff"
) | st.characters(exclude_categories=["Cs"])
_SIMPLE = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _written(c, how):
    """c as JSON string content: raw (where JSON allows it), as \\u escapes
    in either case, or as its simple escape."""
    if how == "simple" and c in _SIMPLE:
        return _SIMPLE[c]
    if how == "raw" and c >= " " and c not in '"\\':
        return c
    cp = ord(c)
    units = [cp] if cp < 0x10000 else [0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + (cp & 0x3FF)]
    return "".join(("\\u%04X" if how == "upper" else "\\u%04x") % u for u in units)


@st.composite
def dense_escapes(draw):
    """(value, body): a long string mostly written as \\u escapes, some
    characters raw or by simple escape, so that runs of \\u escapes of every
    width meet raw non-ASCII text and simple escapes at every point."""
    chars = draw(st.lists(dense_characters | st.sampled_from(list(_SIMPLE)), min_size=1, max_size=300))
    hows = st.sampled_from(["lower", "lower", "upper", "raw", "simple"])
    return "".join(chars), "".join(_written(c, draw(hows)) for c in chars)


@settings(max_examples=500, deadline=None)
@given(dense_escapes())
@example(("\u4e2d" * 40 + "\U0001f600" * 5, "\\u4e2d" * 40 + "\\ud83d\\ude00" * 5))
def test_dense_escapes_decode_like_stdlib(case):
    value, body = case
    cases = [(f'"{body}"', value), (f'[{{"{body}": "x{body}"}}, "{body}"]', [{value: "x" + value}, value])]
    for doc, expected in cases:
        assert json.loads(doc) == expected
        assert same(loads(doc), expected)
        built = agree_with_fragment(doc.encode())
        assert built[0] == "ok" and same(built[1], expected)


@settings(max_examples=500, deadline=None)
@given(dense_escapes(), st.data())
def test_damaged_dense_escapes_fail_alike(case, data):
    # One byte of a dense body replaced or cut off after: loadb, loads and
    # Fragment must agree on the outcome, down to the kind and offset of a
    # failure.
    raw = ('"' + case[1] + '"').encode()
    at = data.draw(st.integers(0, len(raw) - 1))
    junk = data.draw(st.sampled_from([b"", b"\\", b"u", b"g", b"0", b"F", b"\x01", b"\xc3", b"\xff", b"\xed\xa0\x80"]))
    damaged = raw[:at] + junk + raw[at + 1:] if data.draw(st.booleans()) else raw[:at]
    built = outcome(loadb, damaged)
    checked = outcome(lambda d: Fragment(d) and None, damaged)
    if built[0] is UnicodeDecodeError:
        # Malformed UTF-8 in the raw text: the two sinks word it differently.
        assert checked[0] is UnicodeDecodeError and checked[2] == built[2]
        return
    assert checked == (built if built[0] != "ok" else ("ok", None))
    try:
        text = damaged.decode()
    except UnicodeDecodeError:
        return  # loads takes only text
    assert outcome(loads, text) == built
    if built[0] == "ok":
        assert same(built[1], json.loads(text))


def test_ascii_strings_of_every_short_length():
    # ASCII content is copied by width class (2-3, 4-7, 8-16, 17-32 bytes,
    # longer): every byte of every length must land in place, values and keys.
    alphabet = "".join(chr(c) for c in range(0x20, 0x7F) if chr(c) not in '"\\')
    for n in range(70):
        content = "".join(alphabet[(i * 37 + n) % len(alphabet)] for i in range(n))
        doc = [content, {content: content[::-1]}, content + "x"]
        text = json.dumps(doc)
        assert loads(text) == doc
        assert loadb(text.encode()) == doc


@settings(max_examples=300, deadline=None)
@given(wide_texts, st.sampled_from(["\ud800", "\udfff", "\udc00x", "\ud83d"]), wide_texts)
def test_lone_surrogate_in_str_input_raises_the_interpreters_error(before, surrogate, after):
    text = json.dumps([before + surrogate + after], ensure_ascii=False)
    with pytest.raises(UnicodeEncodeError) as info:
        text.encode("utf-8")
    expected = info.value
    with pytest.raises(UnicodeEncodeError) as info:
        loads(text)
    assert (str(info.value), info.value.args) == (str(expected), expected.args)
    assert not getattr(info.value, "__notes__", None)


@settings(max_examples=500, deadline=None)
@given(wide_texts, st.binary(min_size=1, max_size=4), wide_texts)
def test_malformed_utf8_in_bytes_raises_the_interpreters_error(before, junk, after):
    content = before.encode() + junk + after.encode()
    if any(b < 0x20 or b in b'"\\' for b in content):
        return
    data = b'["' + content + b'"]'
    try:
        expected = content.decode("utf-8")
    except UnicodeDecodeError as e:
        with pytest.raises(UnicodeDecodeError) as info:
            loadb(data)
        assert (str(info.value), info.value.args) == (str(e), e.args)
        assert info.value.__notes__ == [f"at input location {len(data) - 1}"]
    else:
        assert loadb(data) == [expected]


class StrSubclass(str):
    pass


@pytest.mark.parametrize("wrap", [str, StrSubclass])
@pytest.mark.parametrize("content", ["é", "\xff" * 17, "€", "€" * 9 + "a" * 9, "😀", "a" * 20 + "é€😀" * 5 + "z"])
def test_str_input_of_every_width_reports_utf8_offsets(wrap, content):
    # A non-ASCII str is read through a UTF-8 copy made by the decoder: its
    # results and offsets must be those of the interpreter's own UTF-8 form.
    text = wrap(f'["{content}", {{"{content}": 1}}, x]')
    with pytest.raises(ValueError) as info:
        loads(text)
    assert str(info.value) == "expected a JSON value"
    assert info.value.__notes__ == [f"at input location {str(text).encode().index(b'x]')}"]
    assert loads(wrap(f'["{content}", {{"{content}": 1}}]')) == [content, {content: 1}]


# ---- Whitespace -------------------------------------------------------------------

# Line breaks with indentation of every width around the 16-byte block, and
# the whitespace that can stand beside or instead of them.
BREAKS = ["", " ", "\t", "\r\n", "\n\t", "\n \t ", "\n\n  ", "\n  \r\n  "] + [
    "\n" + " " * n for n in (0, 1, 2, 4, 8, 15, 16, 17, 31, 32, 33, 40)]
COLONS = [":", ": ", " : ", " :", " :  ", "  : ", " :\n", ":\t", ":\n    ", ":  "]


@pytest.mark.parametrize("brk", BREAKS, ids=repr)
@pytest.mark.parametrize("colon", COLONS, ids=repr)
def test_indented_documents_decode_like_stdlib(brk, colon):
    doc = ("{" + brk + '"a"' + colon + "[" + brk + "1," + brk + '{"b"' + colon + "true}" + brk + "]," + brk + '"c"'
           + colon + '"x"' + brk + "}")
    # The trailing spaces move the last breaks across the end of the input.
    for pad in range(18):
        text = doc + " " * pad
        built = agree_with_fragment(text.encode())
        assert built[0] == "ok", (text, built)
        assert same(built[1], json.loads(text)), text


@pytest.mark.parametrize("brk", BREAKS, ids=repr)
@pytest.mark.parametrize("before, message, past, at_end", [
    ('{"a": 1,', "expected map item", 0, "expected map item"),
    ("[1,", "expected a JSON value", 0, "unexpected EOF"),
    ("[", "expected a JSON value", 0, "unexpected EOF"),
    ("{", "expected map item", 1, "unexpected EOF"),
])
def test_a_bad_byte_after_a_line_break_is_found_where_it_stands(brk, before, message, past, at_end):
    # The byte after the indentation, or the input's end in its place.
    for tail in ("x ]}", "x"):
        text = before + brk + tail
        assert agree_with_fragment(text.encode()) == (ValueError, message, len(before + brk) + past), text
    text = before + brk
    assert agree_with_fragment(text.encode()) == (ValueError, at_end, len(text)), text
