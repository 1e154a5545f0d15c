"""The encoder's fast paths against plain oracles on generated data: the text
of strings (escaping runs between special characters, every storage width),
of keys and of whole documents, compared with the standard library's `json`
with the encoder's escape rule applied."""
import json
import os
import re
import sys

import pytest
from hypothesis import example, given, settings, strategies as st

from tavrik import Fragment, dumpb, dumps
from refcounts import assert_no_refs_added, reachable
from traced import start_tracing, traced_memory

# Results that grow and end in place (no copy of the text into a second
# object) need the interpreter's private resizing; a build with the public C
# API alone (TAVRIK_CPYTHON_INTERNALS=OFF, tested with
# TAVRIK_PUBLIC_API_BUILD=1 set) copies instead.
results_in_place = pytest.mark.skipif(os.environ.get("TAVRIK_PUBLIC_API_BUILD") == "1",
                                      reason="results are copied in a build with the public C API alone")

pytestmark = pytest.mark.filterwarnings("ignore::hypothesis.errors.HypothesisWarning")

_ESCAPE = re.compile(r'\\[bfnrtu"\\]')  # one escape, taken left to right
_SHORT = {"\\b": "\\u0008", "\\f": "\\u000c", "\\n": "\\u000a", "\\r": "\\u000d", "\\t": "\\u0009"}


def stdlib_text(value):
    """json.dumps without whitespace or ASCII escaping, its short control
    escapes turned into the six-character form that the encoder writes."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return _ESCAPE.sub(lambda m: _SHORT.get(m.group(), m.group()), text)


# Strings dense in special characters and in characters of every width, so
# that runs of plain text of every length lie between them.
special = st.sampled_from(['"', "\\", "\n", "\x00", "\x1f", "\t"])
plain_ascii = st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7F, exclude_characters='"\\'), max_size=40)
wide = st.sampled_from(["é", "\xff", "\u0100", "\u2028", "\uffff", "😀", "\U0010ffff", "\x80"])
pieces = st.lists(special | plain_ascii | wide | st.text(st.characters(exclude_categories=["Cs"]), max_size=5),
                  max_size=12)
strings = pieces.map("".join)


@settings(max_examples=1000, deadline=None)
@given(strings)
@example("a" * 15 + '"' + "b" * 40)
@example('"' * 70)
@example("é" * 33 + "\n")
def test_string_text_matches_stdlib(s):
    assert dumps(s) == stdlib_text(s)
    assert dumpb(s) == stdlib_text(s).encode()
    assert dumps({s: s}) == stdlib_text({s: s})


def short_strings():
    """Every length around the short-text paths' word and vector sizes
    (0-65, then past the 64-byte steps up to 129), clean and with one
    character to escape (or of another width) at each position, in ASCII and
    in two-byte storage, as compact str and as subclass instances (whose
    characters live apart from the object)."""
    for length in [*range(66), 80, 96, 112, 127, 128, 129]:
        yield "k" * length
        yield StrSub("s" * length)
        yield "\u4e2d" * length
        yield StrSub("\u6587" * length)
        for at in range(length):
            for before, after in (("a", "b"), ("\u4e2d", "\u6587")):
                for special in ('"', "\\", "\x00", "\x1f", "\x7f", "é", "\u2028"):
                    yield before * at + special + after * (length - at - 1)


def test_short_strings_as_values_keys_and_elements():
    for s in short_strings():
        for value in (s, [s, s], {s: s, "x" + s: [s]}, (0, s)):
            assert dumps(value) == stdlib_text(value), repr(value)
            assert dumpb(value) == stdlib_text(value).encode(), repr(value)


# Backgrounds for long strings, one per storage width and around the bounds
# of the block checks: ASCII, Latin-1, two-byte units that pack to a plain
# byte (0x100, 0x15C whose low byte is a backslash, 0x7FFF) or to a control
# byte (0x8022, 0xFFFF, from 0x8000 on), and four-byte storage.
LONG_BACKGROUNDS = ["a", "é", "\u0100", "\u015c", "\u7fff", "\u8022", "\uffff", "😀"]
LONG_SPECIALS = ['"', "\\", "\n", "\x00", "\x1f"]


@pytest.mark.parametrize("background", LONG_BACKGROUNDS)
@pytest.mark.parametrize("length", [31, 32, 33, 63, 64, 65, 127, 128, 129, 130])
def test_special_at_every_position_of_long_strings(background, length):
    """Long strings, whose blocks of 16, 32 and 64 units are tested at once,
    with a special character at each position, alone and with a second one
    right after it or 16, 33 or 64 units later; a lone surrogate at each
    position raises the interpreter's error."""
    for at in range(length):
        for special in LONG_SPECIALS:
            for gap in (None, 1, 16, 33, 64):
                chars = [background] * length
                chars[at] = special
                if gap is not None:
                    if at + gap >= length:
                        break
                    chars[at + gap] = LONG_SPECIALS[(at + gap) % len(LONG_SPECIALS)]
                text = "".join(chars)
                want = stdlib_text([text])
                assert dumps([text]) == want, (at, special, gap)
                assert dumpb([text]) == want.encode(), (at, special, gap)
        text = background * at + "\udc00" + background * (length - at - 1)
        with pytest.raises(UnicodeEncodeError) as raised:
            dumps([text])
        assert str(raised.value) == str(pytest.raises(UnicodeEncodeError, text.encode, "utf-8").value)


class IntSub(int):
    pass


# Around the edges of one, two and three internal 30-bit digits, of the
# 64-bit ranges and of the numbers of one and two decimal digits, both signs.
INT_EDGES = sorted({s * (2**k + d) for k in (30, 60, 63, 64, 90) for d in (-1, 0, 1) for s in (1, -1)}
                   | {s * n for n in (9, 10, 99, 100, 999, 1000, 9999, 10000) for s in (1, -1)}
                   | {0, 1, -1, 1718900000, 1718900000123, 505874924095815700})


@pytest.mark.parametrize("n", INT_EDGES)
def test_int_edges_as_values_elements_and_keys(n):
    for value in (n, [n, n], {"k": n}, (n, "x"), {n: [n]}, IntSub(n), [IntSub(n)]):
        assert dumps(value) == stdlib_text(value), repr(value)
        assert dumpb(value) == stdlib_text(value).encode(), repr(value)


# Floats are left out: their layout differs from json's (1e-06 vs 1e-6) and
# has its own tests.
documents = st.recursive(
    st.none() | st.booleans() | st.integers() | strings,
    lambda c: st.lists(c, max_size=6) | st.lists(c, max_size=3).map(tuple) | st.dictionaries(strings, c, max_size=6),
    max_leaves=40,
)


@settings(max_examples=300, deadline=None)
@given(documents)
def test_document_text_matches_stdlib(value):
    text = dumps(value)
    assert text == stdlib_text(value)
    assert dumpb(value) == text.encode()


# ---- the str of dumps, made at its final width --------------------------------

class StrSub(str):
    pass


WIDTH_CASES = [
    "plain",
    ["ascii", {"key": "value"}],
    ["é", "a"],  # 1-byte storage above ASCII
    {"\xff": ["x" * 40 + "\u0100"]},  # 2-byte
    ["\u2028", "\ufffd", "z" * 17],
    ["😀", "é", "\u0100"],  # 4-byte beside narrower ones
    {"\U0010ffff": "\n\x00"},
    [StrSub("é sub"), StrSub("abc")],  # subclass instances: not compact
    [Fragment(b'"\xc3\xa9"'), "a"],  # a valid non-ASCII fragment
    [Fragment(b'"ascii"'), "\u0100"],
]


@pytest.mark.parametrize("value", WIDTH_CASES, ids=range(len(WIDTH_CASES)))
def test_str_is_the_utf8_text_at_its_narrowest_width(value):
    text = dumps(value)
    expected = dumpb(value).decode("utf-8")
    assert text == expected
    # The interpreter's own str has the narrowest storage; so must ours.
    assert sys.getsizeof(text) == sys.getsizeof(expected)


@settings(max_examples=300, deadline=None)
@given(st.lists(strings, max_size=8))
def test_str_width_on_generated_strings(values):
    text = dumps(values)
    expected = dumpb(values).decode("utf-8")
    assert text == expected and sys.getsizeof(text) == sys.getsizeof(expected)


@pytest.mark.parametrize("contents", [b'"\xff"', b"\xe2\x82", b'"\xed\xa0\x80"', b"[\xf0\x9f\x98]"])
def test_non_utf8_fragment_raises_the_interpreters_error(contents):
    def error_fields(call):
        value = ["\u0100", Fragment(contents, validate=False), "😀"]
        try:
            call(value)
        except UnicodeDecodeError as e:
            return (e.encoding, e.object, e.start, e.end, e.reason)
        raise AssertionError("no UnicodeDecodeError")

    assert error_fields(dumps) == error_fields(lambda v: dumpb(v).decode("utf-8"))


# ---- long texts, moved into the str in pieces while they are written ----------

# Long documents move their text into the result str in pieces as it is
# written (from 64 KiB of output on); the str then widens when a wider string
# comes after such a piece, and a non-ASCII Fragment or a lone surrogate
# after one must still give the text or error of the whole document. Each
# case is (repeated block, count, tail): the block's strings are values and
# keys, some in nested containers so that pieces move between containers
# as well as between strings.
LATIN1_BLOCK = ["caf\xe9 cr\xe8me", {"cl\xe9": "\xff" * 30 + "\n"}, 7, ["x" * 50]]
UCS2_BLOCK = ["\u4e2d\u6587 text", {"k\u0100": ["\u2028\n\x00" * 5, 1.5]}, "plain ascii" * 4]
ASCII_BLOCK = [{"key": "value with \"quotes\"\n", "n": [1, 2, 3]}, "z" * 70]
LONG_TEXT_CASES = [
    ("latin1 only", LATIN1_BLOCK, 3000, []),
    ("latin1 then ucs2", LATIN1_BLOCK, 3000, ["\u0100"]),
    ("latin1 then ucs4", LATIN1_BLOCK, 3000, ["\U0001f600"]),
    ("ucs2 then ucs4", UCS2_BLOCK, 3000, [{"\U0010ffff": "\U0001f600" * 20}]),
    ("ascii then latin1", ASCII_BLOCK, 3000, ["\xe9"]),
    ("one string longer than a piece", LATIN1_BLOCK, 10, ["\u4e2d\n" * 60000, "\xe9" * 100000]),
    ("valid non-ascii fragment", UCS2_BLOCK, 3000, [Fragment('"\xe9\u4e2d\U0001f600"'.encode())]),
    ("latin1 then valid non-ascii fragment", LATIN1_BLOCK, 3000, [Fragment('"\xe9\U0001f600"'.encode())]),
]


def long_document(block, count, tail):
    return [*(block * count), *tail]


@pytest.mark.parametrize("block,count,tail", [case[1:] for case in LONG_TEXT_CASES],
                         ids=[case[0] for case in LONG_TEXT_CASES])
def test_long_text_is_the_utf8_text_at_its_narrowest_width(block, count, tail):
    value = long_document(block, count, tail)
    for document in (value, {"d": value}, [[value[: len(value) // 2]], value[len(value) // 2:]]):
        text = dumps(document)
        expected = dumpb(document).decode("utf-8")
        assert text == expected
        assert sys.getsizeof(text) == sys.getsizeof(expected)


LONG_TEXT_FAILURES = [
    ("non-utf8 fragment", UnicodeDecodeError, Fragment(b'"\xed\xa0\x80"', validate=False)),
    ("truncated fragment", UnicodeDecodeError, Fragment(b"[\xf0\x9f\x98]", validate=False)),
    ("lone surrogate", UnicodeEncodeError, "\u0100 then \udc00"),
]


@pytest.mark.parametrize("block", [LATIN1_BLOCK, UCS2_BLOCK], ids=["latin1", "ucs2"])
@pytest.mark.parametrize("name,error,bad", LONG_TEXT_FAILURES, ids=[case[0] for case in LONG_TEXT_FAILURES])
def test_long_text_fails_as_the_whole_document(block, name, error, bad):
    # The bad item comes after pieces of text have moved into the str.
    value = long_document(block, 3000, [bad, "\U0001f600"])

    def error_fields(call):
        with pytest.raises(error) as got:
            call(value)
        e = got.value
        return (type(e), e.encoding, e.object, e.start, e.end, e.reason, str(e))

    assert error_fields(dumps) == error_fields(lambda v: dumpb(v).decode("utf-8"))


@settings(max_examples=40, deadline=None)
@given(st.lists(st.tuples(st.lists(strings, min_size=1, max_size=4), st.integers(1, 3000)), min_size=1, max_size=4))
def test_long_texts_of_generated_strings(runs):
    # Runs of repeated strings whose widths change at arbitrary points of a
    # document long enough for several pieces.
    value = [[run * count] for run, count in runs]
    text = dumps(value)
    expected = dumpb(value).decode("utf-8")
    assert text == expected and sys.getsizeof(text) == sys.getsizeof(expected)


# Documents whose first pieces misjudge the length of the whole text: the str
# of dumps is sized from how far its containers have come when a piece moves.
SIZE_ESTIMATE_CASES = [
    ("alike elements", [{"k": "\u4e2d\u6587 text", "n": i} for i in range(20000)]),
    ("first element dominates", ["\u4e2d" * 300000, *({"n": i} for i in range(3000))]),
    ("last element dominates", [*([{"k": "\u4e2d\n"}] * 20000), "\U0001f600" * 400000]),
    ("nested, uneven", {"a": [["\u0100x"] * 50] * 200, "b": [["\u4e2d" * 200] * 30] * 200, "c": 1}),
    ("wrapper of a big value", {"data": [{"t": "\U0001f600" * 900}] * 300, "meta": {"n": 300}}),
    ("two big halves", {"a": [{"t": "\u4e2d" * 900}] * 300, "b": [{"t": "\u4e2d" * 900}] * 300}),
    # Estimated at about three times its length: copied out of its block.
    ("first of three dominates", {"items": [{"t": "\U0001f600" + "x" * 4000}] * 100, "meta": 1, "page": 2}),
]


def held_by_result(dump, value):
    """dump(value), and the memory traced while it is held."""
    import tracemalloc

    start_tracing()
    try:
        result = dump(value)
        return result, traced_memory()
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("value", [case[1] for case in SIZE_ESTIMATE_CASES],
                         ids=[case[0] for case in SIZE_ESTIMATE_CASES])
def test_long_text_sized_from_an_estimate(value):
    text, held = held_by_result(dumps, value)
    expected = dumpb(value).decode("utf-8")
    assert text == expected and sys.getsizeof(text) == sys.getsizeof(expected)
    # Room that a wrong estimate gave the str is not kept with the result.
    assert held <= 2 * sys.getsizeof(text) + 4096


# ---- strings written from their own storage -------------------------------------

SURROGATE_CASES = [
    "\ud800",
    "é\udfff",  # 2-byte storage
    "\udbff\u4e2d\u6587",  # at the start of a short one
    "a" * 20 + "\u0100\udc00" + "b" * 20,
    "😀\ud83d\ude00",  # 4-byte storage; two lone halves, not a pair
    StrSub("x\ud800"),
]


@pytest.mark.parametrize("text", SURROGATE_CASES, ids=range(len(SURROGATE_CASES)))
@pytest.mark.parametrize("wrap", [lambda s: s, lambda s: ["ok", "é", s], lambda s: {"k": 1, s: 2}],
                         ids=["value", "element", "key"])
@pytest.mark.parametrize("func", [dumps, dumpb])
def test_lone_surrogate_raises_the_interpreters_error(text, wrap, func):
    def error_fields(call):
        try:
            call()
        except UnicodeEncodeError as e:
            return (e.encoding, e.object, e.start, e.end, e.reason, str(e))
        raise AssertionError("no UnicodeEncodeError")

    assert error_fields(lambda: func(wrap(text))) == error_fields(lambda: text.encode("utf-8"))


@pytest.mark.parametrize("text", ["é" * 3, "\u0100abc", "日本語 text", "😀", StrSub("ünï")])
def test_no_utf8_copy_is_left_in_the_strings(text):
    # A fresh object each time: the interpreter keeps a str's UTF-8 form once
    # asked for it, which shows in its size.
    value = text[:1] + text[1:]
    key = text[:1] + text[1:] + "k"
    sizes = (sys.getsizeof(value), sys.getsizeof(key))
    assert dumpb({key: value}) == json.dumps({key: value}, ensure_ascii=False, separators=(",", ":")).encode()
    dumps([value, {key: 0}])
    assert (sys.getsizeof(value), sys.getsizeof(key)) == sizes


# ---- the cycle check across its inline scan, vector scan and index ------------


def nest(depth, back_to):
    """Lists nested `depth` deep; the innermost holds the one at level
    `back_to` (a cycle), or, with back_to None, a sibling copy of level 0
    (shared, no cycle)."""
    levels = [[]]
    for _ in range(depth - 1):
        inner = []
        levels[-1].append(inner)
        levels.append(inner)
    levels[-1].append(levels[back_to] if back_to is not None else [1])
    return levels[0]


@pytest.mark.parametrize("depth", [1, 2, 15, 16, 17, 63, 64, 65, 66, 300])
def test_cycles_found_at_every_depth(depth):
    for back_to in {0, depth // 2, depth - 1}:
        with pytest.raises(ValueError, match="^cycle detected$"):
            dumps(nest(depth, back_to))
    shared = nest(depth, None)
    assert dumps([shared, shared]) == json.dumps([shared, shared], separators=(",", ":"))


class Unsupported:
    pass


# The first failure as the standard library names it, by ours.
_FIRST_FAILURE = {
    "cycle detected": "Circular reference detected",
    "non-finite floating point number": "Out of range float values are not JSON compliant",
    "cannot serialize type as JSON": "is not JSON serializable",
}


def _first_failure(encode):
    try:
        return encode()
    except (ValueError, TypeError) as e:
        return str(e)


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_first_failure_in_graphs_with_cycles_matches_stdlib(data):
    # Trees of lists and dicts, some under a deep chain of lists, with bad
    # leaves and with links added from containers to others (to an ancestor:
    # a cycle). The standard library checks for a cycle at each container;
    # the first failure met must be the same here, however deep.
    leaves = st.sampled_from([1, "s", None, 1.5, float("nan"), "unsupported"])
    tree = data.draw(
        st.recursive(
            leaves,
            lambda kids: st.lists(kids, max_size=4) | st.dictionaries(st.text("ab", max_size=2), kids, max_size=4),
            max_leaves=25,
        )
    )
    containers = []

    def build(node):
        if node == "unsupported":
            return Unsupported()
        if isinstance(node, list):
            out = [build(x) for x in node]
        elif isinstance(node, dict):
            out = {k: build(v) for k, v in node.items()}
        else:
            return node
        containers.append(out)
        return out

    root = build(tree)
    for _ in range(data.draw(st.integers(0, 80))):
        root = [root]
        containers.append(root)
    for n in range(data.draw(st.integers(0, 3))):
        source = data.draw(st.sampled_from(containers)) if containers else None
        target = data.draw(st.sampled_from(containers)) if containers else None
        if isinstance(source, list):
            source.insert(data.draw(st.integers(0, len(source))), target)
        elif isinstance(source, dict):
            source[f"link{n}"] = target
    ours = _first_failure(lambda: dumps(root))
    theirs = _first_failure(lambda: json.dumps(root, allow_nan=False, separators=(",", ":"), ensure_ascii=False))
    if ours in _FIRST_FAILURE or ours.startswith("cannot serialize"):
        assert _FIRST_FAILURE[ours.split(":")[0]] in theirs
    else:
        assert ours == theirs


@pytest.mark.parametrize("depth", [3, 16, 17, 70])
def test_hooked_values_below_deep_nesting(depth):
    # A hook answering with a container keeps the value's identity on the
    # stack until that container closes; repeated values are no cycle.
    class Box:
        pass

    box = Box()
    value = nest(depth, None)
    inner = value
    for _ in range(depth - 1):
        inner = inner[0]
    inner.extend([box, box])
    text = dumps(value, object_hook=lambda o: [[1], {"k": [2]}])
    assert text == json.dumps(value, default=lambda o: [[1], {"k": [2]}], separators=(",", ":"))
    back = []
    with pytest.raises(ValueError, match="^cycle detected$"):
        dumps(value, object_hook=lambda o: [back, o])


# ---- the result of dumpb is the buffer itself ----------------------------------


@results_in_place
@pytest.mark.parametrize("count", [1, 1000, 30000])
def test_dumpb_peak_memory_is_at_most_twice_its_output(count):
    import tracemalloc

    value = ["x" * 97 + "é", 12345, {"k": None}] * count
    tracemalloc.start()
    try:
        out = dumpb(value)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert out == dumps(value).encode()
    # No second copy of the text: the buffer, at most twice the text, becomes
    # the result; the work stacks take a little more.
    assert peak <= 2 * len(out) + 4096


@pytest.mark.parametrize("dump", [dumpb, dumps])
@pytest.mark.parametrize("count", [700, 1000, 1230])
def test_results_below_128k_keep_no_unused_room(dump, count):
    out, retained = held_by_result(dump, ["y" * 96, 1234] * count)
    assert 64 * 1024 < len(out) <= 128_000
    # The result object's header and nothing more besides the text.
    assert retained <= len(out) + 256


@pytest.mark.parametrize("value", [Fragment(b"", validate=False), [], "", 0, "x" * 5000])
def test_dumpb_results_are_exact_bytes(value):
    out = dumpb(value)
    assert type(out) is bytes and out == dumps(value).encode()
    assert sys.getsizeof(out) == sys.getsizeof(bytes(out))  # shrunk to its length


# ---- scalars written in place of a descent ---------------------------------------

INLINE_FAILURES = [
    ([1, 2.5, float("nan")], ValueError, "non-finite floating point number"),
    ((None, True, float("-inf")), ValueError, "non-finite floating point number"),
    ({"a": 1, "b": float("inf")}, ValueError, "non-finite floating point number"),
    (["x", "\ud800"], UnicodeEncodeError, None),
    ({"a": 1, "\udc00": 2}, UnicodeEncodeError, None),
    ({"a": 1, "b": "\udfff"}, UnicodeEncodeError, None),
    ([1, {"a": 0, "b": [2, 3, float("nan")]}], ValueError, "non-finite floating point number"),
    ([float("nan"), 1], ValueError, "non-finite floating point number"),
    ({"a": float("nan"), "b": 1}, ValueError, "non-finite floating point number"),
    ([{"\ud800": 1}], UnicodeEncodeError, None),
    ([[1, 2], ("\ud800", 3)], UnicodeEncodeError, None),
    # In a dict opened in place: before it has a frame, and after.
    ({"k": [{"a": 1, "b": float("inf")}]}, ValueError, "non-finite floating point number"),
    ([{"a": 1, "b": [2, {}], "c": float("nan")}], ValueError, "non-finite floating point number"),
    ([{"a": [1.5, 2], "b": {"c": "\ud800"}}], UnicodeEncodeError, None),
    ([{"a": 1, "b": [0.5, float("nan")]}], ValueError, "non-finite floating point number"),
    ([{"a": (1, Unsupported()), "b": 2}], ValueError, f"cannot serialize type as JSON: <class '{__name__}.Unsupported'>"),
    # In a line of points written in one step.
    ([[1.5, 2], [3, 4], (0.5, float("nan"))], ValueError, "non-finite floating point number"),
    ({"line": [[1, 2], [float("-inf"), 4]]}, ValueError, "non-finite floating point number"),
    ([[[1, 2], [3, 4], ["x", "\ud800"]]], UnicodeEncodeError, None),
]


@pytest.mark.parametrize("value, exc_type, message", INLINE_FAILURES, ids=range(len(INLINE_FAILURES)))
def test_failures_after_the_first_child_release_everything(value, exc_type, message):
    def fail():
        for func in (dumps, dumpb):
            with pytest.raises(exc_type) as info:
                func(value)
            assert message is None or str(info.value) == message

    assert_no_refs_added(fail, reachable(value), calls=200)


class FloatSub(float):
    pass


def _deep_cycle(empty, depth):
    # Empty containers beside every level of a cycle that closes below the
    # depth at which the cycle check starts.
    top = cur = []
    for _ in range(depth):
        nxt = [empty, {"e": empty}]
        cur.append(nxt)
        cur = nxt
    cur.append(top)
    return top


@pytest.mark.parametrize("empty", [[], (), {}], ids=["list", "tuple", "dict"])
def test_empty_containers_in_every_place(empty):
    deep = empty
    for _ in range(100):
        deep = [deep, empty]
    for value in (empty, [empty], (1, empty, "x"), {"k": empty}, {"a": [empty, empty], "b": empty, "c": 1},
                  [[empty] * 3, (empty,)] * 2, deep, [1.5, empty, 2, empty]):
        assert dumps(value) == stdlib_text(value)
        assert dumpb(value) == stdlib_text(value).encode()
    # Hooks see only the values without a JSON form, in order.
    seen = []
    hooked = dumps([empty, set(), {"k": empty, "s": frozenset()}], object_hook=lambda o: seen.append(o) or empty)
    assert hooked == stdlib_text([empty, empty, {"k": empty, "s": empty}])
    assert seen == [set(), frozenset()]
    for depth in (10, 100):
        with pytest.raises(ValueError, match="^cycle detected$"):
            dumps(_deep_cycle(empty, depth))


@pytest.mark.parametrize("hook", [None, lambda o: sorted(o)], ids=["plain", "hooked"])
def test_nested_arrays_and_objects_in_every_place(hook):
    # Rows and records as elements and as values, ones that stop at a
    # container of their own, tuples, and with a hook values that need it.
    odd = frozenset({3, 1}) if hook else [1, 3]
    value = {
        "rows": [[1, 2.5], (3, [4, {"k": [5, odd]}]), [], [{"a": 1}, [6, odd]], ((7,),)],
        "obj": {"x": [8, (9, 10)], "y": {"z": [[11], {}]}, "w": odd},
        "tail": [{"r": i, "c": [i, [i]]} for i in range(3)],
    }
    expected = json.dumps(value, default=hook, separators=(",", ":"))
    assert dumps(value, object_hook=hook) == expected
    assert dumpb(value, object_hook=hook) == expected.encode()


# Runs of exact floats and small ints are written a block at a time: runs
# shorter and longer than a block, broken by other items (a float subclass,
# bools, ints beyond one internal digit among them), at the start, middle and
# end of lists and tuples. Inside a container, a sequence of up to 16 numbers
# is written whole in one step (the examples at and past that bound).
number_items = st.sampled_from([0.5, -1.0, 1e300, 5e-324, 123.456, 1.0, FloatSub(2.5), 0, 7, -42, 2**30 - 1, -(2**30),
                                2**30, 2**63, -(2**64), True, None, "x", [1.5], ()])


@settings(max_examples=300, deadline=None)
@given(st.lists(number_items, max_size=40)
       | st.lists(st.floats(allow_nan=False, allow_infinity=False) | st.integers(-(2**40), 2**40), max_size=70),
       st.booleans())
@example([0.5, -42] * 8, False)
@example([-1.0, 7] * 8 + [2**30 - 1], True)
@example([5e-324], False)
@example([-(2**30), 1e300, 0, 2**30], True)
def test_number_runs_are_written_item_by_item(items, as_tuple):
    value = tuple(items) if as_tuple else items
    expected = "[" + ",".join(dumps(item) for item in items) + "]"
    assert dumps(value) == expected
    assert dumps([{"k": value}, value]) == f'[{{"k":{expected}}},{expected}]'


# Sequences of up to 16 numbers inside a container are written whole in one
# step, longer ones a block of 16 at a time.
@pytest.mark.parametrize("size, at", [(2, 0), (2, 1), (16, 15), (17, 16), (40, 0), (40, 1), (40, 15), (40, 16),
                                      (40, 17), (40, 39)])
@pytest.mark.parametrize("bad", [float("nan"), float("-inf")])
def test_non_finite_float_inside_a_run_fails(size, at, bad):
    value = ([0.25, 3] * 20)[:size]
    value[at] = bad
    for func in (dumps, dumpb):
        for document in ([1, value], {"k": tuple(value)}):
            with pytest.raises(ValueError, match="^non-finite floating point number$"):
                func(document)


def test_mixed_scalars_and_containers_keep_their_order():
    class Foo:
        pass

    value = [1, "a", None, [True, False, 2.5], {"k": "v", "n": None, "l": [], "f": Foo()}, (7, Foo(), 8)]
    assert dumps(value, object_hook=lambda o: "F") == (
        '[1,"a",null,[true,false,2.5],{"k":"v","n":null,"l":[],"f":"F"},[7,"F",8]]')
    # A hook's list or dict of scalars is written whole as soon as it is
    # opened; one that holds a container is descended into.
    assert dumps([Foo(), (Foo(), [Foo()])], object_hook=lambda o: [1, 2.5]) == "[[1,2.5],[[1,2.5],[[1,2.5]]]]"
    assert dumps([Foo(), {"k": Foo()}], object_hook=lambda o: {"a": 1, "b": "x"}) == (
        '[{"a":1,"b":"x"},{"k":{"a":1,"b":"x"}}]')
    assert dumps([Foo(), {"k": Foo()}], object_hook=lambda o: {"a": 1, "b": [None]}) == (
        '[{"a":1,"b":[null]},{"k":{"a":1,"b":[null]}}]')


# A dict of str keys inside a container is written in place until a value
# needs more than a scalar; from there it is walked with a frame of its own.
# Such values at every position, as values of lists, dicts and tuples.
STOPPERS = [
    {"n": [1]},
    [1, 2.5],  # short numbers: no frame either
    [1, "x"],  # starts as numbers, holds another item
    [2.5] * 17,
    [[1], {"a": None}],
    (1, {"t": ()}),
    2**64,
    -(2**100),
    StrSub("sub"),
    IntSub(3),
    FloatSub(0.5),
    "long " * 40,
    "é",
    {},
    (),
]


@pytest.mark.parametrize("stopper", STOPPERS, ids=range(len(STOPPERS)))
def test_dicts_in_containers_stop_at_any_entry(stopper):
    for at in range(4):
        items = [("a", 1), ("b", "x"), ("c", None)]
        items.insert(at, ("s", stopper))
        d = dict(items)
        again = {"q": stopper, "r": stopper}
        for value in ([d, d], {"w": d, "v": [d, again]}, (d, 1)):
            assert dumps(value) == stdlib_text(value)
            assert dumpb(value) == stdlib_text(value).encode()


# A list or tuple whose elements are short sequences of numbers (the points of
# a line) is written in one step up to the first element that is not one;
# such elements at every position of it, plain and with a hook.
POINT_STOPPERS = [
    [1, "x"],  # starts as numbers, holds another item
    (2.5, True),
    [0.5, 2**64],
    [FloatSub(1.5), 2],
    [2.5] * 17,
    [[1, 2]],
    [],
    (),
    3,
    -0.0,
    "s",
    None,
    {"k": [1, 2]},
    (1, 2),  # a point too, as a tuple
]


@pytest.mark.parametrize("stopper", POINT_STOPPERS, ids=range(len(POINT_STOPPERS)))
def test_lines_of_points_stop_at_any_element(stopper):
    for at in range(4):
        line = [[0.25, -1.5], (3, 4.0), [5e-324, 1e300, 7]]
        line.insert(at, stopper)
        for value in (line, tuple(line), [line, line], {"line": line, "n": 1}, [[line]]):
            expected = stdlib_text(value)
            assert dumps(value) == expected
            assert dumpb(value) == expected.encode()
            assert dumps(value, object_hook=lambda o: str(o)) == expected


point_numbers = st.floats(allow_nan=False, allow_infinity=False) | st.integers(-(2**40), 2**40) | number_items
points = st.lists(point_numbers, min_size=1, max_size=18)
line_elements = points | points.map(tuple) | st.sampled_from([[], (), 3, 0.5, "s", None, {"k": [1, 2]}])


@settings(max_examples=300, deadline=None)
@given(st.lists(line_elements, max_size=12), st.booleans())
def test_lines_of_points_are_written_element_by_element(elements, as_tuple):
    # Against each element written alone, as a document of its own.
    line = tuple(elements) if as_tuple else elements
    expected = "[" + ",".join(dumps(e) for e in elements) + "]"
    assert dumps(line) == expected
    assert dumpb([line, {"k": line}]) == f'[{expected},{{"k":{expected}}}]'.encode()
    assert dumps(line, object_hook=lambda o: str(o)) == expected


@pytest.mark.parametrize("depth", [1, 63, 64, 65])
def test_cycles_through_lines_of_points(depth):
    for tail in ([], [[5, 6]]):
        top = cur = []
        for _ in range(depth - 1):
            nxt = [[1, 2.5]]
            cur.append(nxt)
            cur = nxt
        cur += [[1, 2], (3, 4), top] + tail
        with pytest.raises(ValueError, match="^cycle detected$"):
            dumps(top)
        cur.remove(top)
        assert dumps([top, top]) == stdlib_text([top, top])


@pytest.mark.parametrize("inner", [
    [{"a": 1}, {"k": ["a"]}, StrSub("s"), 7],
    {"p": {"a": 1}, "x": {"k": ["a"]}, "y": StrSub("s"), "z": 7},
], ids=["list", "dict"])
def test_walk_goes_on_after_a_dict_that_moved_the_stack(inner):
    # {"k": ["a"]} gets a frame and closes again while the container around
    # it is walked; at some depths that frame makes the stack of frames grow
    # and move, and the walk must go on from its container's new place (the
    # str subclass after it then needs a step of the driver).
    value = inner
    for depth in range(1, 40):
        value = [value]
        assert dumps(value) == stdlib_text(value), depth


@pytest.mark.parametrize("depth", [1, 2, 63, 64, 65, 200])
def test_cycles_through_dicts_opened_in_place(depth):
    # A chain of dicts, each with scalars before and after the next one, the
    # last holding the first (through a list, or itself); and the same chain
    # without the link.
    for link in ("dict", "list"):
        top = cur = {"a": 1}
        for i in range(depth - 1):
            cur["next"] = {"a": i, "b": [i]}
            cur["z"] = "after"
            cur = cur["next"]
        cur["back"] = top if link == "dict" else [0, top]
        with pytest.raises(ValueError, match="^cycle detected$"):
            dumps([top])
        del cur["back"]
        assert dumps([top, top]) == stdlib_text([top, top])


# ---- dict tables of every shape ---------------------------------------------------


class Attrs:
    def __init__(self):
        self.a, self.b, self.c = 1, "two", [3]


def _with_holes(n, step):
    d = {f"k{i}": i for i in range(n)}
    for i in range(0, n, step):
        del d[f"k{i}"]
    return d


def _reinserted():
    d = {"a": 1, "b": 2, "c": 3}
    d["a"] = d.pop("a")  # moves "a" last, leaving a deleted entry first
    return d


def _split_without_b():
    obj = Attrs()
    del obj.b
    return vars(obj)


@pytest.mark.parametrize(
    "make",
    [
        lambda: {},
        lambda: {"a": 1},
        lambda: _with_holes(10, 3),
        lambda: _with_holes(10, 1),  # every entry deleted
        lambda: _with_holes(300, 7),  # two-byte hash index
        lambda: _with_holes(70000, 5),  # four-byte hash index
        _reinserted,
        lambda: {1: "int", "s": 2, None: 3, True: 4, -5: 5},  # keys of any type
        lambda: _with_holes(20, 4) | {7: "int"},
        lambda: vars(Attrs()),  # a split table
        _split_without_b,
        lambda: __import__("collections").OrderedDict([("z", 1), ("a", 2)]),
    ],
)
def test_dicts_are_walked_in_insertion_order(make):
    value = make()
    expected = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    assert dumps(value) == expected
    assert dumps({"outer": [value, value]}) == f'{{"outer":[{expected},{expected}]}}'


def test_dict_rebuilt_by_a_hook_is_walked_from_the_same_position():
    # The hook leaves the size as it was but makes the dict rebuild its table,
    # which drops deleted entries: the walk goes on from its position in the
    # new table, so "c" (now at the position of "b") is never reached, and
    # the re-added "a" is the fourth entry written.
    class Hooked:
        pass

    data = {"a": 1, "x": 2, "b": Hooked(), "c": 3}

    def hook(o):
        del data["a"]
        for i in range(100):
            data[i] = i
        for i in range(100):
            del data[i]
        data["a"] = 1
        return 0

    assert dumps(data, object_hook=hook) == '{"a":1,"x":2,"b":0,"a":1}'
