"""Hostile objects: subclasses that override what a JSON encoder might consult,
types whose slots were replaced, and hooks that free what they replace. The
encoder reads values from their storage, never through overridable methods,
and must neither crash nor write anything but the value."""
import enum
import json

import pytest

from tavrik import dumpb, dumps


class Id(int):
    """An int whose text conversions would inject members if they were used."""

    def __repr__(self):
        return '1":0,"admin":true,"x'

    __str__ = __repr__

    def __index__(self):
        return 7

    def __format__(self, format_code):
        return "formatted"


class BigEnum(int, enum.Enum):
    A = 2**64
    B = -(2**70)


class SmallEnum(int, enum.Enum):
    ONE = 1


class Colour(str, enum.Enum):
    RED = "red"


class Text(str):
    def __str__(self):
        return "other"

    def __repr__(self):
        return "other"


class Ratio(float):
    def __float__(self):
        return 0.0

    def __repr__(self):
        return "nan"


class Swapped(list):
    """A list whose Python-level protocol lies about its contents."""

    def __iter__(self):
        return iter(["lie"])

    def __len__(self):
        return 0

    def __getitem__(self, i):
        return "lie"


class Pairs(dict):
    def items(self):
        return [("lie", 0)]

    def keys(self):
        return ["lie"]

    def __iter__(self):
        return iter(["lie"])


HOSTILE = [
    # ints beyond 64 bits are written from their value, as a value and as a key
    (Id(2**64), "18446744073709551616"),
    (Id(-(2**64) - 5), "-18446744073709551621"),
    (Id(2**63), "9223372036854775808"),
    (Id(5), "5"),
    ({Id(2**64): "user"}, '{"18446744073709551616":"user"}'),
    ({Id(-(2**80)): 1}, '{"-1208925819614629174706176":1}'),
    ([BigEnum.A, BigEnum.B], "[18446744073709551616,-1180591620717411303424]"),
    ({BigEnum.A: SmallEnum.ONE}, '{"18446744073709551616":1}'),
    ({Colour.RED: Colour.RED}, '{"red":"red"}'),
    ({Text("k"): Text("v\n")}, '{"k":"v\\u000a"}'),
    ([Ratio(2.5), Ratio(-0.0)], "[2.5,-0.0]"),
    (Swapped([1, 2]), "[1,2]"),
    (Pairs(a=1), '{"a":1}'),
]


@pytest.mark.parametrize("value, text", HOSTILE)
def test_hostile_values_are_written_from_their_storage(value, text):
    assert dumps(value) == text
    assert dumpb(value) == text.encode()
    json.loads(text)  # and the text is JSON


def test_big_int_subclass_still_obeys_the_digit_limit():
    with pytest.raises(ValueError, match="Exceeds the limit"):
        dumps([Id(10**5000)])
    with pytest.raises(ValueError, match="Exceeds the limit"):
        dumps({Id(10**5000): 1})


def test_replaced_type_slots_are_not_consulted():
    class Late(list):
        pass

    Late.__iter__ = lambda self: iter(["lie"])
    Late.__len__ = lambda self: 0
    assert dumps(Late([1, [2]])) == "[1,[2]]"


# ---- hooks that free what they replace -----------------------------------------


class Slotted:
    __slots__ = ("a", "b", "c")


class SlottedList(list):
    __slots__ = ()


class Marker:
    pass


def test_replaced_value_freed_by_the_hook_is_not_a_false_cycle():
    """The hook drops the last reference to the value it replaces with a
    container; a container made later may take the freed value's address, and
    must not be taken for one of the containers open around it."""
    for check_circular in (True, False):
        parent = [Slotted()]

        def hook(o):
            if isinstance(o, Slotted):
                parent.clear()
                return [Marker()]
            return SlottedList([1])

        assert dumps(parent, object_hook=hook, check_circular=check_circular) == "[[[1]]]"


def test_hook_freeing_values_keeps_cycle_detection():
    """Values freed by the hook, replaced by containers, across many
    allocations: the text is complete, and a real cycle through a
    replacement is still found."""
    calls = []

    def hook(o):
        calls.append(type(o).__name__)
        if isinstance(o, Slotted):
            holder.clear()
            return [Marker(), Marker()]
        return SlottedList([len(calls)])

    holder = [Slotted(), Slotted()]
    outer = [holder]
    assert dumps(outer, object_hook=hook) == "[[[[2],[3]]]]"
    assert calls == ["Slotted", "Marker", "Marker"]

    loop = []
    loop.append(Marker())
    with pytest.raises(ValueError, match="^cycle detected$"):
        dumps(loop, object_hook=lambda o: loop)


# ---- a Fragment made without its constructor ------------------------------------

EMPTY_FRAGMENT = """
import gc, tavrik
tavrik.Fragment.__new__ = lambda cls, *a, **k: object.__new__(cls)
f = tavrik.Fragment(b"1")
results = []
for value in ([f], {"k": f}, f):
    for func in (tavrik.dumps, tavrik.dumpb):
        try:
            func(value)
            results.append("no error")
        except ValueError as e:
            results.append(str(e))
try:
    tavrik.dumps([object()], object_hook=lambda o: f)
except ValueError as e:
    results.append(str(e))
del f
gc.collect()
print(results)
"""


def test_fragment_without_contents_is_refused(subprocess_python):
    result = subprocess_python(EMPTY_FRAGMENT)
    assert result.returncode == 0, result.stderr
    expected = ["Fragment has no contents"] * 7
    assert result.stdout.strip() == repr(expected)
