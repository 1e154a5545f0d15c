"""The encoder: values, strings, integers, keys, containers, cycles and hooks."""
import enum
import json
import sys

import pytest
from hypothesis import given, settings, strategies as st

import tavrik
from tavrik import Fragment, dumpb, dumps
from refcounts import assert_no_refs_added


class Foo:
    pass


class IntE(enum.IntEnum):
    THREE = 3


class StrE(enum.StrEnum):
    KEY = "key"


class ReorderedList(list):
    def __iter__(self):
        return iter(reversed(list.__iter__(self)))


class OtherItemsDict(dict):
    def items(self):
        return [("x", "y")]

    def __iter__(self):
        return iter(["x"])


class StrSub(str):
    def __str__(self):
        return "other"


class IntWithStr(int):
    def __str__(self):
        return "666"


class FloatWithRepr(float):
    def __repr__(self):
        return "nope"


VALUES = [
    ("", '""'),
    ("\n", '"\\u000a"'),
    ("\t\x1b\x00\x1f", '"\\u0009\\u001b\\u0000\\u001f"'),
    ('"', '"\\""'),
    ("\\", '"\\\\"'),
    ("/\x7fé\u2028\U0001f600", '"/\x7fé\u2028\U0001f600"'),
    ("a" * 996 + '"', '"' + "a" * 996 + '\\""'),
    ("\\" + "b" * 10000, '"\\\\' + "b" * 10000 + '"'),
    ("x" * 7 + '"' + "y" * 20, '"' + "x" * 7 + '\\"' + "y" * 20 + '"'),
    (StrSub("abc"), '"abc"'),
    (0, "0"),
    (-1, "-1"),
    # The edges of an int's compact (one internal digit) form and of the
    # digit counts written for it.
    (9, "9"),
    (10, "10"),
    (-99, "-99"),
    (100, "100"),
    (2**30 - 1, "1073741823"),
    (2**30, "1073741824"),
    (-(2**30) + 1, "-1073741823"),
    (-(2**30), "-1073741824"),
    (999999999, "999999999"),
    (-1000000000, "-1000000000"),
    (2**64 - 1, "18446744073709551615"),
    (2**64, "18446744073709551616"),
    (-(2**63), "-9223372036854775808"),
    (-(2**63) - 1, "-9223372036854775809"),
    (2**63, "9223372036854775808"),
    (10**30, "1000000000000000000000000000000"),
    (-(10**30), "-1000000000000000000000000000000"),
    (IntE.THREE, "3"),
    (IntWithStr(5), "5"),
    (IntWithStr(2**70), "1180591620717411303424"),
    (FloatWithRepr(1.5), "1.5"),
    (ReorderedList([1, 2, 3]), "[1,2,3]"),
    (OtherItemsDict(a=1), '{"a":1}'),
    ({"a": 1}, '{"a":1}'),
    ({1: 2, -3: 4}, '{"1":2,"-3":4}'),
    ({True: 1, False: 2, None: 3}, '{"true":1,"false":2,"null":3}'),
    ({2**70: 0}, '{"1180591620717411303424":0}'),
    ({1: "a", "1": "b"}, '{"1":"a","1":"b"}'),
    ({None: 1, "null": 2}, '{"null":1,"null":2}'),
    ({StrE.KEY: 1, IntE.THREE: 2}, '{"key":1,"3":2}'),
    ({"\n": 0}, '{"\\u000a":0}'),
    ([Fragment(b" [1, 2] ", validate=False)], "[ [1, 2] ]"),
    ({"a": Fragment(b"x", validate=False)}, '{"a":x}'),
]


@pytest.mark.parametrize("value, text", VALUES)
def test_written_text(value, text):
    assert dumps(value) == text
    assert dumpb(value) == text.encode()


@pytest.mark.parametrize(
    "value, message",
    [
        (set(), "cannot serialize type as JSON: <class 'set'>"),
        (b"x", "cannot serialize type as JSON: <class 'bytes'>"),
        (bytearray(), "cannot serialize type as JSON: <class 'bytearray'>"),
        ([1, Foo()], f"cannot serialize type as JSON: <class '{__name__}.Foo'>"),
        ({"k": float("nan")}, "non-finite floating point number"),
        ([float("inf")], "non-finite floating point number"),
        (float("-inf"), "non-finite floating point number"),
        ({1.5: 0}, "cannot serialize key type: <class 'float'>"),
        ({(1, 2): 0}, "cannot serialize key type: <class 'tuple'>"),
        ({Fragment(b"1", validate=False): 0}, "cannot serialize key type: <class 'builtins.Fragment'>"),
    ],
)
def test_refused_values(value, message):
    for func in (dumps, dumpb):
        with pytest.raises(ValueError) as info:
            func(value)
        assert type(info.value) is ValueError and str(info.value) == message


@pytest.mark.parametrize("value", ["\ud800", ["ok", "\udfff"], {"\ud800": 1}])
def test_lone_surrogates_raise_unicode_encode_error(value):
    with pytest.raises(UnicodeEncodeError):
        dumps(value)


def test_type_name_without_utf8_form_is_replaced():
    class Meta(type):
        def __repr__(cls):
            return "<odd \ud800>"

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(ValueError) as info:
        dumps(Odd())
    assert str(info.value) == "cannot serialize type as JSON: <odd \ufffd>"


def test_type_whose_str_fails_is_reported_unprintable():
    class Meta(type):
        def __repr__(cls):
            raise RuntimeError("no repr")

    class Odd(metaclass=Meta):
        pass

    unraisable = []
    old, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        with pytest.raises(ValueError, match="^cannot serialize type as JSON: <unprintable Meta object>$"):
            dumps(Odd())
    finally:
        sys.unraisablehook = old
    assert len(unraisable) == 1 and isinstance(unraisable[0].exc_value, RuntimeError)


def test_int_digit_limit():
    big = 10**5000
    with pytest.raises(ValueError, match="Exceeds the limit"):
        dumps(big)
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        assert dumps([big]) == "[" + str(big) + "]"
    finally:
        sys.set_int_max_str_digits(old)


# ---- cycles and the object hook ----------------------------------------------


def self_list():
    a = []
    a.append(a)
    return a


def self_dict():
    d = {}
    d["x"] = d
    return d


def self_tuple():
    inner = []
    t = (1, inner)
    inner.append(t)
    return t


@pytest.mark.parametrize("make", [self_list, self_dict, self_tuple])
def test_cycles_are_detected(make):
    with pytest.raises(ValueError, match="^cycle detected$"):
        dumps(make())


def test_shared_references_are_not_cycles():
    x = [1]
    assert dumps([x, x, [x]]) == "[[1],[1],[[1]]]"
    assert dumps([x, x, [x]], check_circular=False) == "[[1],[1],[[1]]]"


def test_hook_calls():
    seen = []

    def hook(obj):
        seen.append(obj)
        return str(type(obj).__name__)

    a, b = Foo(), Foo()
    assert dumps([a, {"k": b}, (a,)], object_hook=hook) == '["Foo",{"k":"Foo"},["Foo"]]'
    assert seen == [a, b, a]


@pytest.mark.parametrize(
    "hook, exc_type, message",
    [
        (lambda o: o, ValueError, f"cannot serialize type as JSON: <class '{__name__}.Foo'>"),
        (lambda o: object(), ValueError, "cannot serialize type as JSON: <class 'object'>"),
        (lambda o: [o], ValueError, "cycle detected"),
        (lambda o: {"again": [o]}, ValueError, "cycle detected"),
    ],
)
def test_hook_failures(hook, exc_type, message):
    calls = []

    def counting(o):
        calls.append(o)
        return hook(o)

    with pytest.raises(exc_type, match=f"^{message}$"):
        dumps([Foo()], object_hook=counting)
    assert len(calls) == 1


@pytest.mark.parametrize("make_value", [lambda: [Foo()], lambda: {"k": Foo()}, lambda: (1, [Foo()])])
def test_cycle_inside_a_replacement_is_found_at_once(make_value):
    # The replacement holds a list that holds a container, a value for the
    # hook, then the list itself: the cycle is found when the list comes back,
    # before the hook sees its value a second time.
    class Bar:
        pass

    calls = []

    def hook(o):
        calls.append(type(o).__name__)
        if isinstance(o, Bar):
            return "bar"
        inner = [{"x": 1}, Bar()]
        inner.append(inner)
        return {"a": inner}

    with pytest.raises(ValueError, match="^cycle detected$"):
        dumps(make_value(), object_hook=hook)
    assert calls == ["Foo", "Bar"]


def test_hook_exception_passes_unchanged():
    error = KeyError("k")

    def hook(o):
        raise error

    with pytest.raises(KeyError) as info:
        dumps({"a": [Foo()]}, object_hook=hook)
    assert info.value is error


def test_hook_is_not_consulted_for_keys_or_non_finite_floats():
    calls = []

    def hook(o):
        calls.append(o)
        return "x"

    with pytest.raises(ValueError, match="non-finite floating point number"):
        dumps(float("nan"), object_hook=hook)
    with pytest.raises(ValueError, match="^cannot serialize key type: <class 'object'>$"):
        dumps({object(): 1}, object_hook=hook)
    assert calls == []
    assert dumps({"k": object()}, object_hook=lambda o: "text") == '{"k":"text"}'


def test_hook_replacement_container_holding_itself():
    def hook(o):
        r = []
        r.append(r)
        return r

    with pytest.raises(ValueError, match="cycle detected"):
        dumps(Foo(), object_hook=hook)


def test_hook_without_cycle_check_gives_same_text():
    data = {"a": [Foo(), {"b": Foo()}], "c": (1, 2.5, "x")}
    expected = '{"a":["F",{"b":"F"}],"c":[1,2.5,"x"]}'
    for flag in (True, False):
        assert dumps(data, object_hook=lambda o: "F", check_circular=flag) == expected


def test_list_shrinking_during_hook_stops_early():
    data = [Foo(), 2, 3, 4]

    def hook(o):
        del data[2:]
        return 1

    assert dumps(data, object_hook=hook) == "[1,2]"


def test_list_growing_during_hook_is_not_written():
    data = [Foo(), 2]

    def hook(o):
        data.extend([3, 4])
        return 1

    assert dumps(data, object_hook=hook) == "[1,2]"


@pytest.mark.parametrize("extra_entries", [0, 1])
def test_dict_growing_during_hook(extra_entries):
    data = {"a": Foo()}
    for i in range(extra_entries):
        data[f"k{i}"] = i

    def hook(o):
        data["new"] = 1
        return 1

    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        dumps(data, object_hook=hook)


def test_dict_keys_changing_during_hook():
    data = {"a": 1, "b": Foo()}

    def hook(o):
        del data["a"]
        data["c"] = 3
        return 2

    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        dumps(data, object_hook=hook)


def test_dict_keys_changed_is_raised_before_later_entries_are_hooked():
    # After the hook, the dict holds "c" (plain) then "d" (hooked) in place of
    # the two entries removed: the error comes with "c", the first entry beyond
    # the size at opening, and "d" is never handed to the hook.
    data = {"a": 1, "x": 2, "b": Foo()}
    calls = []

    def hook(o):
        calls.append(o)
        if len(calls) == 1:
            del data["a"], data["x"]
            data["c"] = 3
            data["d"] = Foo()
        return 0

    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        dumps(data, object_hook=hook)
    assert len(calls) == 1


def test_reentrant_hook():
    def hook(o):
        return tavrik.dumps([1, {"inner": True}])

    assert dumps({"a": Foo()}, object_hook=hook) == '{"a":"[1,{\\"inner\\":true}]"}'


# ---- ownership ---------------------------------------------------------------


def test_failures_leak_no_references():
    items = [[1, 2], {"k": "v"}, "text", 10**30, (3,)]
    bad = Foo()
    doc = {"items": items, "deep": [[[items, bad]]]}

    def run():
        with pytest.raises(ValueError):
            dumps(doc)
        with pytest.raises(KeyError):
            dumps(doc, object_hook=lambda o: {}["missing"])
        dumps(doc, object_hook=lambda o: [o.__class__.__name__])

    assert_no_refs_added(run, [*items, bad, doc], calls=200)


def test_deep_nesting_without_recursion(subprocess_python):
    result = subprocess_python(
        """
        import tavrik
        depth = 1_000_000
        value = []
        for _ in range(depth - 1):
            value = [value]
        text = tavrik.dumps(value)
        assert text == "[" * depth + "]" * depth
        assert tavrik.dumpb(value, check_circular=False) == text.encode()
        t = ()
        for _ in range(200_000):
            t = ({"k": t},)
        assert tavrik.dumps(t).startswith('[{"k":[{"k":')
        print("ok")
        """,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_deep_cycle_detected():
    head = []
    node = head
    for _ in range(5000):
        child = []
        node.append(child)
        node = child
    node.append(head)
    with pytest.raises(ValueError, match="cycle detected"):
        dumps(head)


# ---- differential check against the standard library ------------------------

# Control characters are escaped differently (\u000a here, \n there) and are
# covered above; everything else must come out byte for byte the same.
texts = st.text(st.characters(min_codepoint=0x20, exclude_categories=["Cs"]))
scalars = st.none() | st.booleans() | st.integers() | texts
json_values = st.recursive(
    scalars,
    lambda children: st.lists(children) | st.dictionaries(texts, children),
    max_leaves=40,
)


@settings(max_examples=300, deadline=None)
@given(json_values)
def test_matches_stdlib_json(value):
    text = dumps(value)
    assert text == json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    assert dumpb(value) == text.encode()


@settings(max_examples=300, deadline=None)
@given(st.recursive(scalars | st.floats(allow_nan=False, allow_infinity=False),
                    lambda c: st.lists(c) | st.dictionaries(st.text(), c), max_leaves=30))
def test_floats_load_back_equal(value):
    assert json.loads(dumps(value)) == value


# Texts around the size where the output moves from its first, fixed-size
# storage into one that grows, in every str width, and failures on either side.
@pytest.mark.parametrize(
    "size", [0, 1, 1000, 1021, 1022, 1023, 1024, 1025, 2047, 2048, 2049, 4095, 4096, 4097, 5000, 8191, 8192, 8193, 20000]
)
@pytest.mark.parametrize("char", ["a", "\xe9", "\u20ac", "\U0001f600"])
def test_output_sizes_around_the_first_storage(size, char):
    for value in (char * size, [char * (size // 2), 1, char * (size - size // 2)]):
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        got_str, got_bytes = dumps(value), dumpb(value)
        assert got_str == text
        assert got_bytes == text.encode()
        # Results hold no spare room from the growing storage.
        assert sys.getsizeof(got_str) == sys.getsizeof(text)
        assert sys.getsizeof(got_bytes) == sys.getsizeof(text.encode())
    for func in (dumps, dumpb):
        with pytest.raises(ValueError, match="^cannot serialize type as JSON: <class 'object'>$"):
            func([char * size, object()])
        with pytest.raises(UnicodeEncodeError):
            func([char * size, "\ud800"])
