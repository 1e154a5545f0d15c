"""The comparison the property tests and fuzz targets rely on: `same` must
agree with repr() equality, also on values far too deep for repr()."""
import collections

import pytest

from oracles import same

DEPTH = 100_000
NAN = float("nan")


class Text(str):
    pass


# (a, b, whether they are the same). Each pair is compared as it is and
# planted at the bottom of a DEPTH-deep value.
CASES = [
    (1, 1, True),
    (1, 1.0, False),
    (1, True, False),
    (0, False, False),
    (None, None, True),
    (0.0, -0.0, False),
    (-0.0, -0.0, True),
    (1.5, 1.5, True),
    (NAN, float("nan"), True),
    (NAN, -NAN, True),
    (NAN, 0.0, False),
    pytest.param(10**5000, 10**5000, True, id="long-int-equal"),  # longer than repr() allows
    pytest.param(10**5000, 10**5000 + 1, False, id="long-int-differ"),
    ("a", "a", True),
    ("a", "b", False),
    ("1", 1, False),
    ("a", Text("a"), True),
    ([], [], True),
    ([], (), False),
    ([1, 2], (1, 2), False),
    ([1, 2], [1, 2, 3], False),
    ([1, 2], [2, 1], False),
    ({}, [], False),
    ({"a": 1, "b": 2}, {"a": 1, "b": 2}, True),
    ({"a": 1, "b": 2}, {"b": 2, "a": 1}, False),
    ({"a": 1}, {"a": 1.0}, False),
    ({1: "x"}, {"1": "x"}, False),
    ({1: "x"}, {True: "x"}, False),
    ({"a": 1}, {"a": 1, "b": 2}, False),
    ({"a": 1}, collections.OrderedDict(a=1), False),
    ((1, [2.0]), (1, [2.0]), True),
]


def nest(leaf, depth=DEPTH):
    """`leaf` at the bottom of `depth` levels cycling through list, dict and
    tuple; every call builds new containers."""
    value = leaf
    for level in range(depth):
        match level % 3:
            case 0:
                value = [value]
            case 1:
                value = {"k": value, "n": level}
            case 2:
                value = (level, value)
    return value


@pytest.mark.parametrize("a, b, expected", CASES)
def test_agrees_with_repr(a, b, expected):
    assert same(a, b) is expected and same(b, a) is expected
    if not (type(a) is int and a > 10**4000):
        assert (repr(a) == repr(b)) is expected


@pytest.mark.parametrize("a, b, expected", CASES)
def test_deep_values_are_compared(a, b, expected):
    deep_a, deep_b = nest(a), nest(b)
    with pytest.raises(RecursionError):
        repr(deep_a)
    assert same(deep_a, deep_b) is expected


def test_difference_in_the_frame_of_a_deep_value():
    assert same(nest(1), nest(1))
    assert not same(nest(1), nest(1, DEPTH - 1))
    deep = nest(None)
    assert not same(deep, [deep])
    # A difference beside the deep part, in the outermost container, too.
    assert not same([nest(1), 0], [nest(1), 1])


def test_shared_and_cyclic_parts():
    shared = [1.0]
    assert same([shared, shared], [[1.0], [1.0]])
    assert not same([shared, shared], [[1.0], [1]])
    a, b = [], []
    a.append(a)
    b.append(b)
    assert same(a, b)
    c = []
    c.append([c, 1])
    assert not same(a, c)
