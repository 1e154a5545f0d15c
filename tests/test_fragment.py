"""The Fragment class: type contract, constructor, storage and emission."""
import gc
import inspect
import weakref

import pytest

from tavrik import Fragment, dumpb, dumps, loadb
from refcounts import assert_no_refs_added, counts, per_call


class Bytes(bytes):
    pass


def test_type_contract():
    assert repr(Fragment) == "<class 'builtins.Fragment'>"
    assert (Fragment.__name__, Fragment.__qualname__, Fragment.__module__) == ("Fragment", "Fragment", "builtins")
    assert str(inspect.signature(Fragment)) == "(bytes, *, validate=True, depth_limit=None)"
    assert Fragment.__doc__.startswith("A JSON fragment")
    with pytest.raises(TypeError):
        type("G", (Fragment,), {})
    f = Fragment(b"1")
    with pytest.raises(AttributeError):
        f.x = 1
    with pytest.raises(TypeError):
        weakref.ref(f)
    assert not gc.is_tracked(f)
    assert f == f and f != Fragment(b"1") and hash(f) == hash(f)


@pytest.mark.parametrize(
    "data, message, location",
    [
        (b"", "unexpected EOF", 0),
        (b"   ", "unexpected EOF", 3),
        (b"1 2", "expected EOF", 2),
        (b"[1,]", "expected a JSON value", 3),
        (b"1e400", "invalid number", 5),
        (b"nul", 'expected "null"', 1),
    ],
)
def test_invalid_json_is_refused_like_loadb(data, message, location):
    with pytest.raises(ValueError) as info:
        Fragment(data)
    assert type(info.value) is ValueError and str(info.value) == message
    assert info.value.__notes__ == [f"at input location {location}"]
    with pytest.raises(ValueError) as from_loadb:
        loadb(data)
    assert str(from_loadb.value) == message and from_loadb.value.__notes__ == info.value.__notes__


@pytest.mark.parametrize(
    "data, depth_limit, location",
    [(b"[1]", 1, 1), (b"[[1]]", 2, 2), (b'{"a":{"b":1}}', 2, 10)],
)
def test_depth_limit(data, depth_limit, location):
    with pytest.raises(ValueError) as info:
        Fragment(data, depth_limit=depth_limit)
    assert str(info.value) == "depth limit exceeded"
    assert info.value.__notes__ == [f"at input location {location}"]
    Fragment(data, depth_limit=depth_limit + 1)
    Fragment(data, validate=False, depth_limit=1)


def test_invalid_utf8_in_strings():
    with pytest.raises(UnicodeDecodeError) as info:
        Fragment(b'"\xff"')
    assert "invalid utf-8 sequence of 1 bytes from index 0" in str(info.value)
    assert info.value.__notes__ == ["at input location 3"]
    with pytest.raises(UnicodeDecodeError, match="incomplete utf-8 byte sequence from index 1"):
        Fragment(b'"a\xe2\x82"')


@pytest.mark.parametrize(
    "value, text",
    [
        ([Fragment(b" [1, 2] ")], "[ [1, 2] ]"),
        ({"a": Fragment(b"x", validate=False)}, '{"a":x}'),
        (Fragment(b"", validate=False), ""),
        ((Fragment(b'{"cached":[1,2]}'), Fragment(b"null")), '[{"cached":[1,2]},null]'),
    ],
)
def test_contents_are_copied_verbatim(value, text):
    assert dumps(value) == text
    assert dumpb(value) == text.encode()


def test_non_utf8_contents():
    f = Fragment(b'"\xff"', validate=False)
    assert dumpb(f) == b'"\xff"'
    with pytest.raises(UnicodeDecodeError):
        dumps(f)
    g = Fragment(b"\xff\xfe", validate=False)
    assert dumpb([g]) == b"[\xff\xfe]"
    with pytest.raises(UnicodeDecodeError):
        dumps([g])


def test_keeps_the_very_bytes_object():
    # A fragment holds one reference to the object it was made from (a
    # subclass of bytes: not a copy), and gives it back when it goes.
    data, calls = Bytes(b"[1]"), 200
    before = counts([data])
    fragments = [Fragment(data) for _ in range(calls)]
    held = counts([data])
    assert dumps({"x": fragments[0]}) == '{"x":[1]}'
    assert per_call(before, held, calls) == [1]
    fragments.clear()
    assert per_call(held, counts([data]), calls) == [-1]


def test_no_references_leak():
    good, bad = b"[1, 2]", b"[1,"

    def run():
        Fragment(good)
        Fragment(bad, validate=False)
        with pytest.raises(ValueError):
            Fragment(bad)
        with pytest.raises(TypeError):
            Fragment(good, validate=None)

    assert_no_refs_added(run, [good, bad, Fragment])
