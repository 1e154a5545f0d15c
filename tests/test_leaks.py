"""Every entry point, on success and on every kind of failure, run many times:
neither the reference counts of the objects involved nor the memory traced by
`tracemalloc` (which sees the module's own PyMem storage) may grow."""
import gc
import tracemalloc

import pytest

import tavrik
from tavrik import Fragment, dumpb, dumps, loadb, loads
from refcounts import counts, describe, keep_if_lost, per_call, reachable, spare_references
from traced import start_tracing, traced_memory


class Foo:
    pass


def raise_key_error(o):
    raise KeyError("hook")


def resize_outer(o):
    # Toggles a key, so that the dict being written changes size on every call.
    if GROWING.pop("added", None) is None:
        GROWING["added"] = 0
    return 1


GROWING = {"x": Foo()}
BIG = 10**5000  # beyond the default digit limit of int <-> str conversion
SELF_LIST = [1]
SELF_LIST.append([SELF_LIST])
BAD_UTF8 = Fragment(b'"\xff"', validate=False)

DOC = {
    "a": [1, 2.5, -0.0, "x", None, True, False, (1, 2, ()), [], {}],
    "b": {"c": "é\n\"\\" * 10, "d": [[[{"e": 10**30}]]]},
    1: -(2**63),
    None: 2**64,
    True: Fragment(b'{"f": [1, 2]}'),
    "s": "plain text " * 20,
}

# Long enough for dumps to move its text into the result str in pieces
# before it ends, or fails.
LONG_WIDE = ["caf\xe9 \u4e2d\u6587 \n" * 10] * 800

DEEP_INPUT_PREFIX = '[{"a":[1,{"b":'  # failures below happen with four frames open

# (id, function, args, kwargs, expected exception or None)
ENCODE_CASES = [
    ("ok", (DOC,), {}, None),
    ("ok-no-check", (DOC,), {"check_circular": False}, None),
    ("ok-hook", ([Foo(), {"k": Foo(), "l": [Foo()]}],), {"object_hook": lambda o: {"foo": [1, "x"]}}, None),
    ("unsupported", ([1, {"a": [set()]}],), {}, ValueError),
    ("cycle", (SELF_LIST,), {}, ValueError),
    ("cycle-through-hook", ([Foo()],), {"object_hook": lambda o: [o]}, ValueError),
    ("non-finite", ([{"a": [float("nan")]}],), {}, ValueError),
    ("bad-key", ({"a": {(1,): 1}},), {}, ValueError),
    ("surrogate-value", (["ok", {"k": "\ud800"}],), {}, UnicodeEncodeError),
    ("surrogate-key", ([{"\udfff": 1}],), {}, UnicodeEncodeError),
    ("hook-raises", ([[Foo()]],), {"object_hook": raise_key_error}, KeyError),
    ("hook-unsupported", ({"a": Foo()},), {"object_hook": lambda o: object()}, ValueError),
    ("int-digit-limit", ([[BIG]],), {}, ValueError),
    ("int-digit-limit-key", ({BIG: 1},), {}, ValueError),
    ("dict-changed", ([GROWING],), {"object_hook": resize_outer}, (RuntimeError, ValueError)),
    ("too-many-args", (1, 2), {}, TypeError),
    ("bad-hook", (1,), {"object_hook": print}, TypeError),
    ("bad-check", (1,), {"check_circular": None}, TypeError),
    ("unknown-keyword", (1,), {"indent": 2}, TypeError),
    ("ok-long-wide", (LONG_WIDE,), {}, None),
    ("unsupported-after-long-wide", ([LONG_WIDE, [set()]],), {}, ValueError),
    ("surrogate-after-long-wide", ([LONG_WIDE, "\ud800"],), {}, UnicodeEncodeError),
]

DECODE_CASES = [
    ("ok", ('{"a":[1,2.5,-0,"x\\n\\u00e9\\ud83d\\ude00",null,true,false,[],{}],"b":123456789012345678901234567890}',), {}, None),
    ("ok-hook", ('[{"a":{}},{"b":[{}]}]',), {"object_hook": lambda d: [d, len(d)]}, None),
    ("ok-escaped-long", ('"\\n' + "x" * 200 + '"',), {}, None),
    ("ok-duplicate-keys", ('{"a":[1],"a":{"b":2}}',), {}, None),
    ("unexpected-eof", (DEEP_INPUT_PREFIX,), {}, ValueError),
    ("unexpected-eof-in-string", (DEEP_INPUT_PREFIX + '"\\n abc',), {}, ValueError),
    ("expected-eof", ("[1] x",), {}, ValueError),
    ("expected-literal", (DEEP_INPUT_PREFIX + "tru",), {}, ValueError),
    ("expected-list-item", (DEEP_INPUT_PREFIX + "[1 2]",), {}, ValueError),
    ("expected-map-item", (DEEP_INPUT_PREFIX + '{"a" 1}',), {}, ValueError),
    ("expected-map-item-after-key", (DEEP_INPUT_PREFIX + '{"a":1,"b"',), {}, ValueError),
    ("expected-digit", (DEEP_INPUT_PREFIX + "-x",), {}, ValueError),
    ("expected-value", (DEEP_INPUT_PREFIX + "]",), {}, ValueError),
    ("invalid-utf8-escape", (DEEP_INPUT_PREFIX + '"\\uaaa\u00e9"',), {}, ValueError),
    ("invalid-escape", (DEEP_INPUT_PREFIX + '"abc\\x"',), {}, ValueError),
    ("lone-surrogate-escape", (DEEP_INPUT_PREFIX + '"ab\\ud83d\\u0041"',), {}, ValueError),
    ("invalid-number", (DEEP_INPUT_PREFIX + "1e400",), {}, ValueError),
    ("unescaped-control", (DEEP_INPUT_PREFIX + '"a\x01"',), {}, ValueError),
    ("unescaped-control-after-escape", (DEEP_INPUT_PREFIX + '"\\n\x01"',), {}, ValueError),
    ("depth-limit", (DEEP_INPUT_PREFIX + "1}]}]",), {"depth_limit": 3}, ValueError),
    ("hook-raises", (DEEP_INPUT_PREFIX + "{}}]}]",), {"object_hook": raise_key_error}, KeyError),
    ("int-digit-limit", (DEEP_INPUT_PREFIX + "1" * 5000,), {}, ValueError),
    ("bad-utf8-bytes", (b'[{"a":"\xff"}]',), {}, UnicodeDecodeError),
    ("bad-utf8-bytes-after-escape", (b'[{"a":"\\n\xed\xa0\x80"}]',), {}, UnicodeDecodeError),
    ("bad-utf8-key", (b'[{"\xc3":1}]',), {}, UnicodeDecodeError),
    ("not-str-or-bytes", (bytearray(b"[1]"),), {}, TypeError),
    ("surrogate-input", ("[\ud800]",), {}, UnicodeEncodeError),
    ("depth-limit-zero", ("[1]",), {"depth_limit": 0}, ValueError),
    ("depth-limit-negative", ("[1]",), {"depth_limit": -1}, OverflowError),
    ("depth-limit-float", ("[1]",), {"depth_limit": 1.0}, TypeError),
    ("bad-hook", ("{}",), {"object_hook": print}, TypeError),
    ("missing-json", (), {}, TypeError),
]

FRAGMENT_CASES = [
    ("ok", (b' {"a": [1, 2.5, "\\u00e9", true]} ',), {}, None),
    ("ok-unvalidated", (b"not json",), {"validate": False}, None),
    ("ok-depth-limit", (b"[[[]]]",), {"depth_limit": 3}, None),
    ("expected-value", (b'[{"a":[1,',), {}, ValueError),
    ("expected-eof", (b"1 2",), {}, ValueError),
    ("invalid-escape", (b'[["\\n\\q"]]',), {}, ValueError),
    ("invalid-number", (b"[1e400]",), {}, ValueError),
    ("depth-limit", (b"[[[1]]]",), {"depth_limit": 2}, ValueError),
    ("invalid-utf8", (b'["ok","\\t\xff"]',), {}, UnicodeDecodeError),
    ("incomplete-utf8", (b'{"a\xe2\x82":1}',), {}, UnicodeDecodeError),
    ("not-bytes", ("[1]",), {}, TypeError),
    ("bad-validate", (b"[1]",), {"validate": None}, TypeError),
    ("depth-limit-zero", (b"[1]",), {"validate": False, "depth_limit": 0}, ValueError),
    ("too-many-args", (b"1", b"2"), {}, TypeError),
]

CASES = (
    [pytest.param(f, *c[1:], id=f"{f.__name__}-{c[0]}") for f in (dumps, dumpb) for c in ENCODE_CASES]
    + [pytest.param(dumps, ([BAD_UTF8],), {}, UnicodeDecodeError, id="dumps-invalid-utf8-result")]
    + [pytest.param(dumps, ([LONG_WIDE, BAD_UTF8],), {}, UnicodeDecodeError, id="dumps-invalid-utf8-long-result")]
    + [pytest.param(loads, *c[1:], id=f"loads-{c[0]}") for c in DECODE_CASES]
    + [
        pytest.param(loadb, (c[1][0].encode(),) + c[1][1:], *c[2:], id=f"loadb-{c[0]}")
        for c in DECODE_CASES
        if c[1] and type(c[1][0]) is str and "surrogate-input" not in c[0]
    ]
    + [pytest.param(Fragment, *c[1:], id=f"Fragment-{c[0]}") for c in FRAGMENT_CASES]
)


def assert_no_growth(run, watched, rounds=500, slack=4096):
    """Runs `run` 2 x `rounds` times after a warm-up and checks that the
    reference counts of `watched` and the traced memory stay where they were:
    no count may move by `rounds` or more over the 2 x `rounds` calls, which
    a reference leaked (or released once too often) per call would make it
    do, while the interpreter's own references move it by one or two."""
    spare = spare_references(watched, 50 + 2 * rounds)
    for _ in range(50):
        run()
    gc.collect()
    refs_before = counts(watched)
    started = not tracemalloc.is_tracing()
    if started:
        start_tracing()
    try:
        for _ in range(rounds):
            run()
        gc.collect()
        base = traced_memory()
        for _ in range(rounds):
            run()
        gc.collect()
        grown = traced_memory() - base
    finally:
        if started:
            tracemalloc.stop()
    added = per_call(refs_before, counts(watched), 2 * rounds)
    keep_if_lost(spare, added)
    assert not any(added), f"references added per call: {describe(watched, added)}"
    # A leak of even one small object per call would add rounds * 32 bytes.
    assert grown < slack + rounds * 4, f"traced memory grew by {grown} bytes over {rounds} calls"


@pytest.mark.parametrize("func, args, kwargs, exc", CASES)
def test_repeated_calls_leak_nothing(func, args, kwargs, exc):
    def run():
        if exc is None:
            func(*args, **kwargs)
        else:
            try:
                func(*args, **kwargs)
            except exc:
                pass
            else:
                raise AssertionError(f"{exc} not raised")

    watched = reachable(args, kwargs) + [func, Fragment, Foo]
    assert_no_growth(run, watched)


def nested_list(depth, leaf):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


DEEP = 10_000


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda: dumps(nested_list(DEEP, 1)), id="encode"),
        pytest.param(lambda: dumps(nested_list(DEEP, Foo()), object_hook=lambda o: [[o.__class__.__name__]]), id="encode-hook"),
        pytest.param(lambda: pytest.raises(ValueError, dumps, nested_list(DEEP, set())), id="encode-fails-deep"),
        pytest.param(lambda: loads("[" * DEEP + "]" * DEEP), id="decode"),
        pytest.param(lambda: loads('{"a":' * DEEP + "{}" + "}" * DEEP, object_hook=lambda d: d), id="decode-hook"),
        pytest.param(lambda: pytest.raises(ValueError, loads, '[{"a":' * DEEP + "x"), id="decode-fails-deep"),
        pytest.param(lambda: pytest.raises(ValueError, loads, "[" * DEEP, depth_limit=DEEP - 1), id="decode-depth-limit"),
        pytest.param(lambda: Fragment(b'[{"a":' * DEEP + b"1" + b"}]" * DEEP), id="validate"),
        pytest.param(lambda: pytest.raises(ValueError, Fragment, b'[{"a":' * DEEP), id="validate-fails-deep"),
    ],
)
def test_deep_nesting_leaks_nothing(run):
    assert_no_growth(run, [Fragment, Foo], rounds=10, slack=64 * 1024)
