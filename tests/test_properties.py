"""Properties that must hold for every input, checked on generated data.

- encoding then decoding gives back the value, with the encoder's key and
  tuple conversions applied;
- decoding a valid document gives what the standard library's `json` gives;
- `loadb`, `loads` and `Fragment` agree on acceptance, error and location for
  arbitrarily damaged documents;
- `dumpb` is `dumps` encoded as UTF-8.
"""
import json
import math

import pytest
from hypothesis import example, given, settings, strategies as st

from oracles import as_decoded, outcome, same, stdlib_loads
from tavrik import Fragment, dumpb, dumps, loadb, loads

# The composed document strategies have very long reprs; hypothesis warns about them.
pytestmark = pytest.mark.filterwarnings("ignore::hypothesis.errors.HypothesisWarning")

# ---- generated object graphs ------------------------------------------------

texts = st.text(st.characters(exclude_categories=["Cs"]))
finite_floats = st.floats(allow_nan=False, allow_infinity=False)
scalars = st.none() | st.booleans() | st.integers() | finite_floats | texts
keys = texts | st.integers() | st.booleans() | st.none()
graphs = st.recursive(
    scalars,
    lambda c: st.lists(c) | st.lists(c).map(tuple) | st.dictionaries(keys, c),
    max_leaves=50,
)


@settings(max_examples=300, deadline=None)
@given(graphs)
@example({1: "a", "1": "b", True: 0, None: [(), {}]})
@example([-0.0, 5e-324, 1.7976931348623157e308, 2**64, -(2**63) - 1, "\x00\"\\\U0001f600"])
def test_round_trip(value):
    text = dumps(value)
    expected = as_decoded(value)
    assert same(loads(text), expected)
    assert same(loadb(text.encode()), expected)


@settings(max_examples=300, deadline=None)
@given(graphs)
def test_dumpb_is_dumps_encoded(value):
    assert dumpb(value) == dumps(value).encode()
    assert dumpb(value, check_circular=False) == dumpb(value)


# Strings of each storage width long enough for the 16-character steps, with
# the characters that need an escape among them.
wide_texts = st.text(st.sampled_from(["a", " ", "\xe9", "\xff", "\u4e2d", "\uffff", "\U0001f600", "\U0010ffff",
                                      '"', "\\", "\n", "\x00", "\x1f"]), max_size=80)


@settings(max_examples=300, deadline=None)
@given(st.lists(wide_texts | texts, max_size=6), st.sampled_from([None, "\xe9", "\u4e2d"]),
       st.sampled_from([None, 0, -1]))
def test_dumps_of_mixed_widths_is_dumpb_decoded(strings, fragment, surrogate_at):
    # A str is written from its storage at the result's width, beside the
    # text of narrower strings; a Fragment that is not ASCII and a lone
    # surrogate take other paths, which must give the same text or error.
    value = [*strings, {s: len(s) for s in strings}]
    if fragment is not None:
        value.insert(len(strings) // 2, Fragment(json.dumps(fragment, ensure_ascii=False).encode()))
    if surrogate_at is not None and strings:
        value[surrogate_at] = strings[surrogate_at] + "\ud800"
    try:
        expected = dumpb(value).decode()
    except UnicodeEncodeError as e:
        with pytest.raises(UnicodeEncodeError) as got:
            dumps(value)
        assert (got.value.object, got.value.start, got.value.end, got.value.reason) == (e.object, e.start, e.end, e.reason)
        return
    assert dumps(value) == expected


@settings(max_examples=200, deadline=None)
@given(graphs)
def test_fragments_embed_their_text(value):
    text = dumpb(value)
    assert dumpb([Fragment(text), {"k": Fragment(text, validate=False)}]) == (
        b"[" + text + b',{"k":' + text + b"}]"
    )


# ---- generated JSON documents -----------------------------------------------

whitespace = st.text(" \t\n\r", max_size=3)

number_texts = st.builds(
    lambda sign, integer, fraction, exponent: sign + integer + fraction + exponent,
    st.sampled_from(["", "-"]),
    st.from_regex(r"\A(0|[1-9][0-9]{0,25})\Z"),
    st.sampled_from([""]) | st.from_regex(r"\A\.[0-9]{1,25}\Z"),
    st.sampled_from([""]) | st.from_regex(r"\A[eE][+-]?[0-9]{1,3}\Z"),
)


def _escape_piece(cp):
    if 0xD800 <= cp <= 0xDFFF:
        cp = 0xFFFD
    if cp < 0x10000:
        return "\\u%04x" % cp if cp % 2 else "\\u%04X" % cp
    cp -= 0x10000
    return "\\u%04x\\u%04X" % (0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF))


string_pieces = st.one_of(
    st.text(st.characters(exclude_categories=["Cs"], exclude_characters='"\\', min_codepoint=0x20)),
    st.sampled_from(['\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"]),
    st.integers(0, 0x10FFFF).map(_escape_piece),
)
string_texts = st.lists(string_pieces, max_size=6).map(lambda p: '"' + "".join(p) + '"')


def _array(items, ws):
    return "[" + ws + ("," + ws).join(items) + ws + "]"


def _object(members, ws):
    return "{" + ws + ("," + ws).join(k + ws + ":" + ws + v for k, v in members) + ws + "}"


documents = st.recursive(
    number_texts | string_texts | st.sampled_from(["true", "false", "null"]),
    lambda c: st.builds(_array, st.lists(c, max_size=5), whitespace)
    | st.builds(_object, st.lists(st.tuples(string_texts, c), max_size=5), whitespace),
    max_leaves=30,
)
documents = st.builds(lambda a, d, b: a + d + b, whitespace, documents, whitespace)


@settings(max_examples=300, deadline=None)
@given(documents)
@example('{"a":1,"a":[2],"b":{},"a":3}')
@example(' [0, -0, -0.0, 1E2, 1e-400, 123456789012345678901234567890, "\\ud83d\\ude00"] ')
def test_valid_documents_decode_like_stdlib(text):
    expected, overflowed = stdlib_loads(text)
    if overflowed:
        # A number beyond the double range is refused here, read as inf there.
        with pytest.raises(ValueError) as info:
            loads(text)
        assert str(info.value) == "invalid number"
        return
    assert same(loads(text), expected)
    assert same(loadb(text.encode()), expected)
    Fragment(text.encode())


# ---- damaged documents: every decoder agrees -------------------------------

# Bytes that the grammar cares about, so that mutations reach many states.
interesting = st.sampled_from(
    list(b'{}[]",:\\ \t\n\r-+.eE0123456789tfnulrsabu') + [0x00, 0x1F, 0x7F, 0x80, 0xC3, 0xE2, 0xED, 0xF0, 0xFF]
)


@st.composite
def damaged(draw):
    data = bytearray(draw(documents).encode())
    for _ in range(draw(st.integers(1, 4))):
        op = draw(st.sampled_from(["insert", "delete", "replace", "truncate"]))
        at = draw(st.integers(0, len(data)))
        if op == "insert":
            data[at:at] = bytes([draw(interesting)])
        elif op == "truncate":
            del data[at:]
        elif at < len(data):
            if op == "delete":
                del data[at]
            else:
                data[at] = draw(interesting)
    return bytes(data)


@settings(max_examples=800, deadline=None)
@given(damaged())
@example(b'"\xff"')
@example(b'["\\u00e9\xed\xa0\x80"]')
@example(b'{"a":[1,{"b":tru')
def test_decoders_agree_on_damaged_documents(data):
    built = outcome(loadb, data)
    checked = outcome(lambda d: Fragment(d) and None, data)
    if built[0] == "ok":
        assert checked == ("ok", None)
        assert same(stdlib_loads(data.decode()), (built[1], False))
    elif built[0] is UnicodeDecodeError:
        # Malformed UTF-8 inside a string: the two sinks word it differently.
        assert checked[0] is UnicodeDecodeError and checked[2] == built[2]
    else:
        assert checked == built
    try:
        text = data.decode()
    except UnicodeDecodeError:
        return
    assert outcome(loads, text)[0] == built[0]
    if built[0] == "ok":
        assert same(loads(text), built[1])
    elif built[0] is ValueError:
        # Offsets count bytes of the UTF-8 form, so they match the bytes input.
        assert outcome(loads, text) == built


# ---- cycle detection at any depth -------------------------------------------


class Wrapper:
    """Unsupported value that the hook replaces by its target."""

    def __init__(self, target):
        self.target = target


def unwrap(o):
    return o.target


@st.composite
def nested_graphs(draw):
    """A chain of containers, some reached through the hook, with shared
    (non-nested) subtrees and optionally one back edge to an ancestor.
    Returns the root, whether it has a cycle, and the graph as plain JSON data."""
    depth = draw(st.integers(1, 300))
    shared = [[1, {"s": i}] for i in range(3)]
    kinds = draw(st.lists(st.sampled_from(["list", "dict", "tuple", "hook"]), min_size=depth, max_size=depth))
    back = draw(st.none() | st.tuples(st.integers(0, depth - 1), st.integers(0, depth - 1)))
    back_edge = None if back is None else (min(back), max(back))  # from node j to ancestor i
    nodes = [[] for _ in range(depth)]
    plain = [[] for _ in range(depth)]
    # Children first, so that tuples can be built complete.
    built, built_plain = None, None
    for j in reversed(range(depth)):
        items = [shared[j % 3]] if draw(st.booleans()) else []
        items_plain = [[1, {"s": j % 3}]] if items else []
        if built is not None:
            at = draw(st.integers(0, len(items)))
            items.insert(at, built)
            items_plain.insert(at, built_plain)
        nodes[j] = items
        plain[j] = items_plain
        kind = kinds[j]
        if kind == "dict":
            node = {f"k{n}": v for n, v in enumerate(items)}
            node_plain = {f"k{n}": v for n, v in enumerate(items_plain)}
        elif kind == "tuple" and not (back_edge and back_edge[1] == j):
            node, node_plain = tuple(items), items_plain
        else:
            node, node_plain = items, items_plain
        nodes[j] = node
        built = Wrapper(node) if kind == "hook" else node
        built_plain = node_plain
    if back_edge:
        i, j = back_edge
        target = nodes[i]
        holder = nodes[j]
        if isinstance(holder, dict):
            holder["back"] = target
        elif isinstance(holder, list):
            holder.append(Wrapper(target) if draw(st.booleans()) else target)
    return built, back_edge is not None, built_plain


@settings(max_examples=300, deadline=None)
@given(nested_graphs())
def test_cycles_found_at_any_depth(graph):
    root, has_cycle, plain = graph
    if has_cycle:
        with pytest.raises(ValueError) as info:
            dumps(root, object_hook=unwrap)
        assert str(info.value) == "cycle detected"
    else:
        text = dumps(root, object_hook=unwrap)
        assert text == json.dumps(plain, separators=(",", ":"))
        assert dumps(root, object_hook=unwrap, check_circular=False) == text


# ---- depth limit ---------------------------------------------------------------


def nesting_depth(text):
    """The top-level value has depth 1; elements and member values are one
    deeper. Members whose key repeats count too, although decoding drops them."""

    def depth(value):
        return 1 + max(map(depth, value), default=0) if isinstance(value, list) else 1

    return depth(json.loads(text, object_pairs_hook=lambda pairs: [v for _, v in pairs]))


@settings(max_examples=200, deadline=None)
@given(documents, st.integers(1, 8))
@example('{"":[0],"":""}', 2)
def test_depth_limit_admits_exactly_the_documents_within_it(text, limit):
    if stdlib_loads(text)[1]:
        return
    for call, data in ((loads, text), (loadb, text.encode()), (Fragment, text.encode())):
        if nesting_depth(text) <= limit:
            call(data, depth_limit=limit)
        else:
            with pytest.raises(ValueError) as info:
                call(data, depth_limit=limit)
            assert str(info.value) == "depth limit exceeded"
