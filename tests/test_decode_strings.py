"""String unescaping: escapes, surrogate pairs, the block scanner's prefix
and the two UTF-8 sinks (the interpreter's for loads, the strict check of
Fragment)."""
import json
import random
import sys

import pytest

from tavrik import Fragment, loadb, loads

SEED = 1216


@pytest.mark.parametrize(
    "body, expected",
    [
        ("", ""),
        ("abc", "abc"),
        ("\\u00e9", "é"),
        ("\\u00E9", "é"),
        ("\\u0000", "\x00"),
        ("\\/", "/"),
        ('\\"\\\\\\/\\b\\f\\n\\r\\t', '"\\/\b\f\n\r\t'),
        ("\\u20ac\\u0041\\u007f\\u0080\\u07ff\\u0800\\uffff", "€A\x7f\x80\u07ff\u0800\uffff"),
        ("\\ud83d\\ude00", "\U0001f600"),
        ("\\uD83D\\uDE00", "\U0001f600"),
        ("\\udbff\\udfff", "\U0010ffff"),
        ("\\ud800\\udc00", "\U00010000"),
        ("x\x7fé\u2028\U0001f600y", "x\x7fé\u2028\U0001f600y"),
        ("0123456789abcdef" * 4 + "\\n" + "z" * 20, "0123456789abcdef" * 4 + "\n" + "z" * 20),
        ("é" * 10 + "\\t" + "ü" * 10, "é" * 10 + "\t" + "ü" * 10),
        ("\\u00e9" * 100, "é" * 100),
    ],
)
def test_string_contents(body, expected):
    text = f'"{body}"'
    assert loads(text) == expected
    assert loadb(text.encode()) == expected
    assert loads(f'{{"{body}": "{body}"}}') == {expected: expected}
    Fragment(text.encode())


def test_every_split_point_of_clean_and_special_bytes():
    # A special byte at every offset: the scanner's prefix and the byte loop
    # must hand over at the right place.
    for n in range(0, 40):
        for special, decoded in (('\\"', '"'), ("\\n", "\n"), ("é", "é")):
            body = "a" * n + special + "b" * (n % 7)
            assert loads(f'"{body}"') == "a" * n + decoded + "b" * (n % 7)
        body = "a" * n + "\x01"
        with pytest.raises(ValueError) as info:
            loads(f'"{body}"')
        assert str(info.value) == "unescaped control character in string"
        assert info.value.__notes__ == [f"at input location {n + 1}"]


@pytest.mark.parametrize(
    "data, location",
    [
        (b'"\\u\xff123"', 3),  # \u followed by a byte that is not UTF-8
        (b'"\\u12\xc3"', 3),  # a sequence cut by the fourth byte
        (b'"\\ud83d\\u\xe2\x82"]', 9),
    ],
)
def test_code_units_must_be_utf8(data, location):
    for call in (loadb, Fragment):
        with pytest.raises(ValueError) as info:
            call(data)
        assert type(info.value) is ValueError and str(info.value) == "invalid UTF-8 encoding"
        assert info.value.__notes__ == [f"at input location {location}"]


def test_code_units_that_are_utf8_but_not_hex():
    # \u00 followed by a two-byte letter: four valid UTF-8 bytes, not hex.
    with pytest.raises(ValueError) as info:
        loads('"\\u00é"')
    assert str(info.value) == "invalid string escape sequence"
    assert info.value.__notes__ == ["at input location 7"]


@pytest.mark.parametrize(
    "body, loads_reason, check_message, location",
    [
        (b"\xff", "invalid start byte", "invalid utf-8 sequence of 1 bytes from index 0", 3),
        (b"ab\xe2\x82", "unexpected end of data", "incomplete utf-8 byte sequence from index 2", 6),
        (b"\xed\xa0\x80", "invalid continuation byte", "invalid utf-8 sequence of 1 bytes from index 0", 5),
        (b"\xc0\xaf", "invalid start byte", "invalid utf-8 sequence of 1 bytes from index 0", 4),
        (b"\xf4\x90\x80\x80", "invalid continuation byte", "invalid utf-8 sequence of 1 bytes from index 0", 6),
        (b"\xe2\x82A", "invalid continuation byte", "invalid utf-8 sequence of 2 bytes from index 0", 5),
        (b"\xf0\x9f\x98A", "invalid continuation byte", "invalid utf-8 sequence of 3 bytes from index 0", 6),
        # After an escape the indices count within the unescaped content.
        (b"\\n\\u00e9\xff", "invalid start byte", "invalid utf-8 sequence of 1 bytes from index 3", 11),
    ],
)
def test_malformed_utf8_in_strings(body, loads_reason, check_message, location):
    data = b'"' + body + b'"'
    with pytest.raises(UnicodeDecodeError) as built:
        loadb(data)
    assert built.value.reason == loads_reason
    assert built.value.__notes__ == [f"at input location {location}"]
    with pytest.raises(UnicodeDecodeError) as checked:
        Fragment(data)
    assert checked.value.reason == check_message and check_message in str(checked.value)
    assert checked.value.__notes__ == [f"at input location {location}"]
    # Both sinks locate the fault alike (the maximal invalid subpart).
    assert (checked.value.start, checked.value.end) == (built.value.start, built.value.end)


def test_strict_check_agrees_with_the_interpreter():
    # Plant random byte runs among valid text: the validation sink must accept
    # exactly what the interpreter's decoder accepts and locate the same fault.
    rng = random.Random(SEED)
    pieces = ["a", "é", "€", "\U0001f600", "\x7f", "\u07ff", "\ud7ff", "\ue000", "\U0010ffff"]
    for _ in range(5000):
        content = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 6))).encode()
        noise = bytes(rng.choice([0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x9F, 0xA0, 0x8F, 0x90, 0x41])
                      for _ in range(rng.randint(1, 4)))
        at = rng.randint(0, len(content))
        content = content[:at] + noise + content[at:]
        data = b'"' + content + b'"'
        try:
            expected = content.decode("utf-8")
        except UnicodeDecodeError as e:
            with pytest.raises(UnicodeDecodeError) as info:
                Fragment(data)
            assert (info.value.start, info.value.end) == (e.start, e.end), (SEED, content)
            with pytest.raises(UnicodeDecodeError) as built:
                loadb(data)
            assert (built.value.start, built.value.end, built.value.reason) == (e.start, e.end, e.reason)
        else:
            Fragment(data)
            assert loadb(data) == expected


@pytest.mark.parametrize("widest", ["\x80", "\xff", "\u0100", "\u07ff", "\u0800", "\uffff", "\U00010000", "\U0010ffff"])
def test_non_ascii_strings_are_made_at_the_width_of_their_widest_character(widest):
    # Equality of str compares the storage width too, so a str made wider
    # than its characters need would not equal stdlib json's. The text goes
    # in as UTF-8 and escaped to ASCII (the 16-bit unit path).
    for n in (0, 1, 2, 15, 16, 17, 33):
        for text in (widest + "a" * n, "a" * n + widest, "é" * n + widest + "é" * n, widest * (n + 1)):
            for raw in (json.dumps(text, ensure_ascii=False), json.dumps(text)):
                for doc in (raw, '{%s: [%s]}' % (raw, raw), '"\\n' + raw[1:]):
                    expected = json.loads(doc)
                    assert loads(doc) == expected and loadb(doc.encode()) == expected, (widest, n, doc)
                assert sys.getsizeof(loadb(raw.encode())) == sys.getsizeof(text)
                assert sys.getsizeof(loadb(('"\\n' + raw[1:]).encode())) == sys.getsizeof("\n" + text)


def test_strings_agree_with_stdlib_json():
    rng = random.Random(SEED)
    alphabet = ['"', "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x00", "\x1f", "a", "é", "\u2028", "\U0001f600", "\ud800x"[1]]
    for _ in range(2000):
        value = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 30)))
        for text in (json.dumps(value), json.dumps(value, ensure_ascii=False)):
            assert loads(text) == value
            assert loadb(text.encode()) == value
            Fragment(text.encode())
