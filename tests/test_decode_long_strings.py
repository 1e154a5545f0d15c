"""Strings long enough that decoding copies their plain ASCII into the str as
it scans (from 64 KiB of content on): where the copy stops (a quote, an
escape, a non-ASCII or control byte, the end of the input), at block edges
and across the str's growth, against stdlib json."""
import json

import pytest
from hypothesis import given, settings, strategies as st

from tavrik import Fragment, loadb, loads

LONG = 64 * 1024  # plain bytes scanned before the copying starts


def body(n):
    """n plain ASCII characters that are not all alike."""
    unit = "The quick brown fox jumps over the lazy dog; 0123456789. "
    return (unit * (n // len(unit) + 1))[:n]


# Lengths around the start of the copy, around its 64-byte blocks, and past
# the str's first growth (sixteen times the scanned part).
LENGTHS = [LONG - 1, LONG, LONG + 1, LONG + 63, LONG + 64, LONG + 65, LONG + 1000, 16 * LONG + 7, 40 * LONG + 3]


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("tail", ["", "é", "\u20ac", "\U0001f600", "\\n", '\\"', "\\u00e9", "\\ud83d\\ude00"])
def test_long_strings_match_stdlib_json(n, tail):
    # The tail lands just before the closing quote, so the copy has run
    # through the whole plain part when it meets it.
    text = '"' + body(n) + tail + '"'
    expected = json.loads(text)
    for doc in (text, f'[{text}, 1, "after"]', f'{{"key": {text}, "next": [2]}}'):
        want = json.loads(doc)
        assert loads(doc) == want
        assert loadb(doc.encode()) == want
    assert loadb(text.encode()) == expected


@pytest.mark.parametrize("at", [LONG + 5, LONG + 64, 3 * LONG + 17, 17 * LONG])
@pytest.mark.parametrize("insert", ["é", "\\t", "\\u0041", '\\"'])
def test_a_special_byte_inside_a_long_string(at, insert):
    # Something other than plain ASCII in the middle: the copy stops there
    # and the string is finished as any other.
    s = body(at) + insert + body(5 * LONG)
    doc = f'["{s}"]'
    assert loadb(doc.encode()) == json.loads(doc)
    assert loads(doc) == json.loads(doc)


@pytest.mark.parametrize("at", [LONG + 1, LONG + 63, 2 * LONG, 20 * LONG + 9])
def test_errors_in_long_strings_are_where_the_byte_is(at):
    text = '"' + body(at) + "\x01" + body(100) + '"'
    for decode, doc in ((loads, text), (loadb, text.encode())):
        with pytest.raises(ValueError) as info:
            decode(doc)
        assert str(info.value) == "unescaped control character in string"
        assert info.value.__notes__ == [f"at input location {at + 1}"]
    # Without a closing quote: the input ends inside the string.
    with pytest.raises(ValueError) as info:
        loadb(('"' + body(at)).encode())
    assert str(info.value) == "unexpected EOF"
    assert info.value.__notes__ == [f"at input location {at + 1}"]
    # Validation mode reads the same text and fails at the same place.
    with pytest.raises(ValueError) as info:
        Fragment(text.encode(), validate=True)
    assert info.value.__notes__ == [f"at input location {at + 1}"]


def test_long_string_results_are_ordinary_strs():
    s = loadb(('"' + body(3 * LONG) + '"').encode())
    assert type(s) is str and s.isascii() and len(s) == 3 * LONG
    assert s == body(3 * LONG)
    assert hash(s) == hash(body(3 * LONG))  # the interpreter's own hash of the content


@settings(max_examples=150, deadline=None)
@given(st.integers(0, 300), st.text(max_size=80), st.booleans(), st.sampled_from(["", "]", ', "x"]', ", 12]"]))
def test_long_string_tails_match_stdlib(extra, tail, ensure_ascii, after):
    # A plain run past the copying threshold, then any text as JSON writes
    # it (escapes, raw non-ASCII, or \u escapes only), then what follows
    # the string.
    text = body(LONG + extra) + json.dumps(tail, ensure_ascii=ensure_ascii)[1:-1]
    doc = '["' + text + '"' + (after or "]")
    expected = json.loads(doc)
    assert loadb(doc.encode()) == expected
    assert loads(doc) == expected
