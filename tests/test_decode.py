"""The decoder driver and its errors: grammar, positions, object hook,
depth_limit and ownership on failure (nesting a million deep: test_limits.py)."""
import gc
import tracemalloc

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tavrik import Fragment, loadb, loads
from refcounts import counts, per_call, refs_added_per_call
from traced import start_tracing, traced_memory


def failure(call, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        call(*args, **kwargs)
    return info.value


def assert_decode_error(exc, message, location, exc_type=ValueError):
    assert type(exc) is exc_type
    assert str(exc) == message
    assert exc.__notes__ == [f"at input location {location}"]


def via_loads(text, **kw):
    return loads(text, **kw)


def via_loadb(text, **kw):
    return loadb(text.encode(), **kw)


def via_fragment(text, **kw):
    Fragment(text.encode(), **kw)


DECODERS = [via_loads, via_loadb, via_fragment]


# (input, message, position): every grammar failure, the number failures and
# the string failures that do not depend on the mode. Every decoder entry
# point must report each the same way.
GRAMMAR_ERRORS = [
    ("", "unexpected EOF", 0),
    (" \t\r\n", "unexpected EOF", 4),
    ("[", "unexpected EOF", 1),
    ("[1", "unexpected EOF", 2),
    ("[1,", "unexpected EOF", 3),
    ('{"a":', "unexpected EOF", 5),
    ('{"a":1', "unexpected EOF", 6),
    ("{", "unexpected EOF", 1),
    ("{ ", "unexpected EOF", 2),
    ("1 2", "expected EOF", 2),
    ("truex", "expected EOF", 4),
    ("[1] x", "expected EOF", 4),
    ("01", "expected EOF", 1),
    ("{}{}", "expected EOF", 2),
    ("nul", 'expected "null"', 1),
    ("nulL", 'expected "null"', 1),
    ("t", 'expected "true"', 1),
    ("trUe", 'expected "true"', 1),
    ("fals", 'expected "false"', 1),
    ("falsE", 'expected "false"', 1),
    ("[1 2]", "expected list item", 4),
    ("[01]", "expected list item", 3),
    ('[1}', "expected list item", 3),
    ('{"a":1,}', "expected map item", 7),
    ('{"a" 1}', "expected map item", 5),
    ("{1:2}", "expected map item", 2),
    ('{"a":1,', "expected map item", 7),
    ('{"a":1, ', "expected map item", 8),
    ('{"a"', "expected map item", 4),
    ('{"a" ', "expected map item", 5),
    # A key's colon with a space on each side, broken around it.
    ('{"a" : ', "unexpected EOF", 7),
    ('{"a" :: 1}', "expected a JSON value", 6),
    ('{"a" ; 1}', "expected map item", 5),
    ('{"a" : x}', "expected a JSON value", 7),
    ('{"a":1]', "expected map item", 7),
    ('{"a":1 "b":2}', "expected map item", 8),
    ("{,}", "expected map item", 2),
    ("-", "unexpected EOF", 1),
    ("-x", "expected a decimal digit", 2),
    ("1.", "unexpected EOF", 2),
    ("1.x", "expected a decimal digit", 3),
    ("1e", "unexpected EOF", 2),
    ("1e+", "unexpected EOF", 3),
    ("1E-", "unexpected EOF", 3),
    ("1e+x", "expected a decimal digit", 4),
    ("-.5", "expected a decimal digit", 2),
    ("[1.]", "expected a decimal digit", 4),
    ("1e400", "invalid number", 5),
    ("[-1e400]", "invalid number", 7),
    ("1.7976931348623159e308", "invalid number", 22),
    # Runs of numbers in an array, broken after a few items.
    ("[1,2,x]", "expected a JSON value", 5),
    ("[1,2,.5]", "expected a JSON value", 5),
    ("[1,  2,x]", "expected a JSON value", 7),
    ("[1, 2,,3]", "expected a JSON value", 6),
    ("[1,2, 3,]", "expected a JSON value", 8),
    ("[1, 2, -]", "expected a decimal digit", 9),
    ("[1,2,-x]", "expected a decimal digit", 7),
    ("[1.5,2.]", "expected a decimal digit", 8),
    ("[1,-2.5e]", "expected a decimal digit", 9),
    ("[1,2 3]", "expected list item", 6),
    ("[1,2,01]", "expected list item", 7),
    ("[-0,-01]", "expected list item", 7),
    ("[1,2,3}", "expected list item", 7),
    ("[0.5,1e400]", "invalid number", 10),
    ("[1, 2", "unexpected EOF", 5),
    # Pairs of numbers, and arrays that begin like one.
    ("[1,2", "unexpected EOF", 4),
    ("[[1,2]", "unexpected EOF", 6),
    ("[1,2}", "expected list item", 5),
    ("[[1,-]]", "expected a decimal digit", 6),
    ("[[-,1]]", "expected a decimal digit", 4),
    ("[[1,2x]]", "expected list item", 6),
    ("[[1,2.]]", "expected a decimal digit", 7),
    ("[[0,1e400]]", "invalid number", 9),
    ("[[1,2]x]", "expected list item", 7),
    ("[[1,2],]", "expected a JSON value", 7),
    ("[1,2,", "unexpected EOF", 5),
    (".5", "expected a JSON value", 0),
    ("+1", "expected a JSON value", 0),
    ("[1,]", "expected a JSON value", 3),
    ("[,1]", "expected a JSON value", 1),
    ('{"a":}', "expected a JSON value", 5),
    ("\ufeff1", "expected a JSON value", 0),
    ("\x0c1", "expected a JSON value", 0),
    ("'a'", "expected a JSON value", 0),
    ('"abc', "unexpected EOF", 4),
    ('"a\\', "unexpected EOF", 3),
    ('"\\n', "unexpected EOF", 3),
    ('"\\u12', "unexpected EOF", 3),
    ('"\\ud83d\\u12', "unexpected EOF", 9),
    ('"\\x"', "invalid string escape sequence", 3),
    ('"\\u+041"', "invalid string escape sequence", 7),
    ('"\\ude00"', "invalid string escape sequence", 7),
    ('"\\ud83d"', "invalid string escape sequence", 7),
    ('"\\ud83d', "invalid string escape sequence", 7),
    ('"\\ud83d\\n"', "invalid string escape sequence", 7),
    ('"\\ud83d\\u0041"', "invalid string escape sequence", 13),
    ('"\\ud83d\\ud83d"', "invalid string escape sequence", 13),
    ('"a\tb"', "unescaped control character in string", 2),
    ('"\\n\tb"', "unescaped control character in string", 4),
    ('"abcdefghijklmnop\x00"', "unescaped control character in string", 17),
    ('{"a\nb":1}', "unescaped control character in string", 3),
]


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize("text, message, location", GRAMMAR_ERRORS)
def test_grammar_errors(decode, text, message, location):
    assert_decode_error(failure(decode, text), message, location)


# (input, depth_limit, position of the failure or None for success)
DEPTH_CASES = [
    ("5", 1, None),
    ("[]", 1, None),
    ("{}", 1, None),
    ("[1]", 1, 1),
    ('{"a":1}', 1, 5),
    ("[[]]", 2, None),
    ('{"a":{}}', 2, None),
    ("[[1]]", 2, 2),
    ('{"a":{"b":1}}', 2, 10),
    ("[ [ 1 ] ]", 2, 4),
    ("[1,[2,[3]],[4]]", 4, None),
    ("[1,[2,[3]],[4]]", 3, 7),
    ("[1,[2,[3]],[4]]", 2, 4),
    ("[[[[[[]]]]]]", 6, None),
    ("[[[[[[]]]]]]", 5, 5),
    ("[[1,2]]", 2, 2),
    ("[[1,2]]", 3, None),
    ("[[5,[1,2]]]", 3, 5),
    ("[[5,[1,2]]]", 4, None),
]


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize("text, limit, location", DEPTH_CASES)
def test_depth_limit(decode, text, limit, location):
    if location is None:
        decode(text, depth_limit=limit)
    else:
        assert_decode_error(failure(decode, text, depth_limit=limit), "depth limit exceeded", location)


@pytest.mark.parametrize(
    "text, expected",
    [
        (" 1 ", 1),
        ("true", True),
        ("false", False),
        ("null", None),
        ("[]", []),
        ("{}", {}),
        ("[ ]", []),
        ("{ }", {}),
        ('\t[ 1 , [ ] , { } , "x" ]\r\n', [1, [], {}, "x"]),
        ('{"a":[1,2.5,"x"]}', {"a": [1, 2.5, "x"]}),
        ('{ "a" : 1 , "b" : { "c" : [ null ] } }', {"a": 1, "b": {"c": [None]}}),
        ('[true,false,null,"",0,-0,0.0]', [True, False, None, "", 0, 0, 0.0]),
        (
            "[[1,2],[3 ,4],[5, 6],[7,8,9],[0],[-1,2.5e3],[123456789012345678901234567890,-7]]",
            [[1, 2], [3, 4], [5, 6], [7, 8, 9], [0], [-1, 2500.0], [123456789012345678901234567890, -7]],
        ),
    ],
)
def test_values(text, expected):
    assert loads(text) == expected
    assert loadb(text.encode()) == expected
    Fragment(text.encode())


def test_whitespace_runs_of_every_length():
    # Indentation is passed in words of eight spaces; every length and mix
    # must come out the same, and a non-whitespace byte anywhere in a run
    # must still be found at its own offset.
    for n in range(0, 30):
        pad = " " * n
        assert loads(f"{pad}[{pad}1{pad},\n{pad}{{{pad}\"a\"{pad}:{pad}2{pad}}}\r\n{pad}\t]{pad}") == [1, {"a": 2}]
        for stray in ("\x0b", "\x0c", "\x00", "\xa0"):
            text = "[" + pad + stray + " " * 9 + "1]"
            exc = failure(loads, text)
            assert_decode_error(exc, "expected a JSON value", n + 1)
        text = "[1" + pad + "\n" + pad + "x]"
        assert_decode_error(failure(loadb, text.encode()), "expected list item", 2 * n + 4)


def nested(width, depth):
    """`depth` levels, lists and dicts by turns, each holding `width` numbers
    and strings (escaped ones of falling length among them) before the next
    level."""
    items = [[12345, -7, 2.5, -0.0625, 10**20, "plain", "esc\n" * (width - i) + "\u00e9"][i % 7] for i in range(width)]
    value = "bottom"
    for level in range(depth):
        if level % 2:
            value = {**{f"k{i}": item for i, item in enumerate(items)}, "next": value}
        else:
            value = items + [value]
    return value


@pytest.mark.parametrize("width", [0, 1, 63, 64, 65, 200])
@pytest.mark.parametrize("depth", [1, 31, 32, 33, 100])
def test_documents_past_the_decoders_own_storage(width, depth):
    # The first 32 open containers and 64 pending list elements live in the
    # decoder's own storage, the rest in allocated storage: documents on both
    # sides of those sizes decode whole, and cut short fail the same way in
    # every mode at the cut.
    value = nested(width, depth)
    for indent in (None, 1):
        text = json.dumps(value, indent=indent)
        assert loads(text) == value
        assert loadb(text.encode()) == value
        Fragment(text.encode())
        cut = text[: text.rindex("bottom") + 6]
        for decode in DECODERS:
            assert_decode_error(failure(decode, cut), "unexpected EOF", len(cut.encode()))


JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda children: st.lists(children) | st.dictionaries(st.text(), children),
    max_leaves=40,
)


@settings(max_examples=300, deadline=None)
@given(value=JSON_VALUES, ensure_ascii=st.booleans(), indent=st.sampled_from([None, 0, 2, "\t"]))
def test_matches_stdlib_on_generated_documents(value, ensure_ascii, indent):
    text = json.dumps(value, ensure_ascii=ensure_ascii, indent=indent)
    expected = json.loads(text)
    assert loads(text) == expected
    assert loadb(text.encode()) == expected
    Fragment(text.encode())


def test_repeated_key_keeps_first_place_and_last_value():
    result = loads('{"a":1,"b":2,"a":3}')
    assert result == {"a": 3, "b": 2}
    assert list(result) == ["a", "b"]


def test_str_positions_count_utf8_bytes():
    assert_decode_error(failure(loads, '"é" x'), "expected EOF", 5)
    assert_decode_error(failure(loads, '["é", x]'), "expected a JSON value", 7)
    assert_decode_error(failure(loads, '["\U0001f600", x]'), "expected a JSON value", 9)
    assert_decode_error(failure(loadb, '["é", x]'.encode()), "expected a JSON value", 7)


def test_input_type_errors_carry_no_note():
    for bad in (bytearray(b"1"), memoryview(b"1"), 1, None):
        exc = failure(loads, bad)
        assert type(exc) is TypeError and str(exc) == "expected a str or bytes"
        assert not hasattr(exc, "__notes__")
    exc = failure(loads, '"\ud800"')
    assert type(exc) is UnicodeEncodeError and not hasattr(exc, "__notes__")


def test_str_and_bytes_subclasses_are_read():
    class S(str):
        pass

    class B(bytes):
        pass

    assert loads(S('[1, "é"]')) == [1, "é"]
    assert loadb(B(b'{"a": 2}')) == {"a": 2}


# ---- Object hook -------------------------------------------------------------


def test_hook_sees_every_object_inner_first_after_all_members():
    seen = []

    def hook(d):
        seen.append(dict(d))
        return d

    result = loads('{"a":{"b":{}},"c":[{"d":1},{}],"e":2}', object_hook=hook)
    assert result == {"a": {"b": {}}, "c": [{"d": 1}, {}], "e": 2}
    assert seen == [{}, {"b": {}}, {"d": 1}, {}, result]


def test_hook_result_replaces_the_dict():
    calls = []

    def to_none(d):
        calls.append(d)

    assert loads("{}", object_hook=to_none) is None
    assert loads("[{}]", object_hook=to_none) == [None]
    calls.clear()
    assert loads('{"a":{}}', object_hook=to_none) is None
    assert calls == [{}, {"a": None}]
    assert loads('[{"x":1}, 2]', object_hook=lambda d: tuple(d.items())) == [(("x", 1),), 2]
    assert loads("[1, 2]", object_hook=lambda d: 1 / 0) == [1, 2]  # arrays never reach it


def test_hook_exception_gets_location_note():
    error = KeyError("boom")

    def hook(d):
        raise error

    exc = failure(loads, "{}", object_hook=hook)
    assert exc is error and exc.__notes__ == ["at input location 2"]
    exc = failure(loads, "[{}]", object_hook=hook)
    assert exc is error and exc.__notes__[-1] == "at input location 3"


def test_hook_exception_keeps_earlier_notes():
    def hook(d):
        e = RuntimeError("x")
        e.add_note("first")
        raise e

    exc = failure(loadb, b' { "a" : 1 } ', object_hook=hook)
    assert exc.__notes__ == ["first", "at input location 12"]


def test_hook_exception_whose_add_note_fails():
    class Stubborn(Exception):
        def add_note(self, note):
            raise RuntimeError("no notes here")

    def hook(d):
        raise Stubborn("mine")

    exc = failure(loads, "{}", object_hook=hook)
    assert type(exc) is Stubborn and str(exc) == "mine"
    assert not hasattr(exc, "__notes__")
    assert exc.__context__ is None and exc.__cause__ is None


def test_hook_may_reenter_the_decoder():
    def hook(d):
        return loads(d["inner"]) if "inner" in d else d

    assert loads('[{"inner": "[1, {\\"x\\": 2}]"}]', object_hook=hook) == [[1, {"x": 2}]]


def test_hook_never_sees_an_unfinished_object():
    seen = []
    exc = failure(loads, '{"a":{"b":1},"c":x}', object_hook=lambda d: seen.append(dict(d)) or d)
    assert_decode_error(exc, "expected a JSON value", 17)
    assert seen == [{"b": 1}]


# ---- Ownership on failure ------------------------------------------------------


FAILING_DOCUMENTS = [
    '[{"key": ["value", 1, 2.5, {"k": "v\\n"}]}, x]',
    '{"a": [1, 2, {"b": "c"}], "d": {"e": "f", "g": ',
    '[' * 50 + '"deep", 18446744073709551616, "\\u00e9"' + ']' * 49,
    '{"a": "b", "c": [1, 2, 3]} trailing',
    '[1, 2, "' + "x" * 1000 + '\\n' + "y" * 1000 + '\\ud800"]',
    '[[[[1]]]]',
]
# Failures once the open containers and pending elements have outgrown the
# decoder's own storage (32 frames, 64 elements) into allocated storage.
DEEP_FAILING_DOCUMENTS = [
    '[' * 40 + '1.5, "a\\n", {"k": [' * 30 + '7, ' * 100 + 'x',
    '{"k": [' * 40 + '"v", ' * 100 + '{"a": 1, "b": ',
]


@pytest.mark.parametrize(
    "text, limit", [(text, 4) for text in FAILING_DOCUMENTS] + [(text, None) for text in DEEP_FAILING_DOCUMENTS]
)
def test_failing_calls_release_everything(text, limit):
    data = text.encode()
    calls = [
        lambda: loads(text, depth_limit=limit),
        lambda: loadb(data, depth_limit=limit),
        lambda: Fragment(data, depth_limit=limit),
    ]

    def run():
        for _ in range(300):
            for call in calls:
                try:
                    call()
                except ValueError:
                    pass
                else:
                    raise AssertionError("no failure")
        gc.collect()

    run()
    start_tracing()
    try:
        run()
        before = traced_memory()
        run()
        after = traced_memory()
    finally:
        tracemalloc.stop()
    assert after - before < 1000


def test_failing_calls_keep_reference_counts():
    sentinel = object()
    hook = lambda d: sentinel  # noqa: E731
    text = '[{"a": 1}, {"b": [2]}, nope]'
    data = text.encode()

    def fail():
        with pytest.raises(ValueError):
            loads(text, object_hook=hook)
        with pytest.raises(ValueError):
            loadb(data, object_hook=hook)

    assert refs_added_per_call(fail, [sentinel, hook, text, data], calls=200) == [0, 0, 0, 0]
    # A result holds the hook's value once for each object decoded, and
    # gives those references back when it goes.
    results, calls = [], 200
    before = counts([sentinel])
    for _ in range(calls):
        results.append(loads("[{}, {}, {}]", object_hook=hook))
    held = counts([sentinel])
    assert all(r == [sentinel] * 3 for r in results)
    assert per_call(before, held, calls) == [3]
    results.clear()
    assert per_call(held, counts([sentinel]), calls) == [-3]


def test_raising_hook_keeps_reference_counts():
    kept = []

    def hook(d):
        kept.append(d)
        if len(kept) == 3:
            raise LookupError("third")
        return d

    text = '[{"a": {}}, {"b": 1}, {"c": 2}]'
    exc = failure(loads, text, object_hook=hook)
    notes = exc.__notes__
    del exc  # its traceback holds the hook's frame
    gc.collect()
    assert notes == ["at input location 20"]
    assert kept == [{}, {"a": {}}, {"b": 1}]
    # The dict that the hook returned and the one it raised on are held by
    # `kept` only, as is a control dict put beside them: the half-built
    # outer list, which held the first, has been released, and so has the
    # argument of the call that raised.
    kept.append({"control": 0})
    returned, raised_on, control = counts(kept[1:])
    assert returned == raised_on == control
