"""Binding and conversion of call arguments: exact types and messages."""

import pytest

import tavrik
from tavrik import Fragment, dumpb, dumps, loadb, loads
from refcounts import assert_no_refs_added


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise KeyError("boom")


def hook(obj):
    return str(obj)


CASES = [
    # binding
    (lambda: dumps(), TypeError, "dumps() missing 1 required positional argument: 'value'"),
    (lambda: loadb(), TypeError, "loadb() missing 1 required positional argument: 'json'"),
    (lambda: dumps(1, 2), TypeError, "dumps() takes 1 positional arguments but 2 were given"),
    (lambda: loads(1, 2, 3, bogus=1), TypeError, "loads() takes 1 positional arguments but 3 were given"),
    (lambda: dumps(1, indent=2), TypeError, "dumps() got an unexpected keyword argument 'indent'"),
    (lambda: dumps(foo=1), TypeError, "dumps() got an unexpected keyword argument 'foo'"),
    (lambda: dumps(1, value=2), TypeError, "dumps() got multiple values for argument 'value'"),
    (lambda: loadb("1", **{"json": "2"}), TypeError, "loadb() got multiple values for argument 'json'"),
    # object_hook
    (lambda: dumps(1, object_hook=print), TypeError,
     "argument 'object_hook': 'builtin_function_or_method' object cannot be cast as 'function'"),
    (lambda: dumps(1, object_hook=str), TypeError, "argument 'object_hook': 'type' object cannot be cast as 'function'"),
    (lambda: loads("1", object_hook=Index(1).__index__), TypeError,
     "argument 'object_hook': 'method' object cannot be cast as 'function'"),
    (lambda: dumps(1, object_hook=3, check_circular=None), TypeError,
     "argument 'object_hook': 'int' object cannot be cast as 'function'"),
    # check_circular
    (lambda: dumps(1, check_circular=None), TypeError,
     "argument 'check_circular': 'NoneType' object cannot be cast as 'bool'"),
    (lambda: dumpb(1, check_circular=1), TypeError, "argument 'check_circular': 'int' object cannot be cast as 'bool'"),
    # depth_limit
    (lambda: loads("1", depth_limit=0), ValueError, "invalid zero value"),
    (lambda: loads("1", depth_limit=False), ValueError, "invalid zero value"),
    (lambda: loads("1", depth_limit=Index(0)), ValueError, "invalid zero value"),
    (lambda: loads("1", depth_limit=1.0), TypeError,
     "argument 'depth_limit': 'float' object cannot be interpreted as an integer"),
    (lambda: loadb("1", depth_limit="3"), TypeError,
     "argument 'depth_limit': 'str' object cannot be interpreted as an integer"),
    (lambda: loads("1", depth_limit=RaisingIndex()), KeyError, "'boom'"),
    # Fragment
    (lambda: Fragment(), TypeError, "Fragment.__new__() missing 1 required positional argument: 'bytes'"),
    (lambda: Fragment(b"1", b"2"), TypeError, "Fragment.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: Fragment(b"1", bytes=b"2"), TypeError, "Fragment.__new__() got multiple values for argument 'bytes'"),
    (lambda: Fragment(b"1", nope=1), TypeError, "Fragment.__new__() got an unexpected keyword argument 'nope'"),
    (lambda: Fragment("1"), TypeError, "argument 'bytes': 'str' object cannot be cast as 'bytes'"),
    (lambda: Fragment(bytearray(b"1")), TypeError, "argument 'bytes': 'bytearray' object cannot be cast as 'bytes'"),
    (lambda: Fragment("1", validate=None), TypeError, "argument 'bytes': 'str' object cannot be cast as 'bytes'"),
    (lambda: Fragment(b"1", validate=1), TypeError, "argument 'validate': 'int' object cannot be cast as 'bool'"),
    (lambda: Fragment(b"1", validate=False, depth_limit=0), ValueError, "invalid zero value"),
    (lambda: Fragment(b"1", validate=None, depth_limit=0), TypeError,
     "argument 'validate': 'NoneType' object cannot be cast as 'bool'"),
]


@pytest.mark.parametrize("call, exc_type, message", CASES)
def test_argument_errors(call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == message


@pytest.mark.parametrize("value", [-1, 2**64])
def test_depth_limit_overflow_comes_from_the_interpreter(value):
    with pytest.raises(OverflowError) as info:
        loads("1", depth_limit=value)
    assert not str(info.value).startswith("argument")


def test_accepted_forms():
    assert dumps(value=[1]) == "[1]"
    assert dumps({1, 2}, object_hook=lambda o: sorted(o)) == "[1,2]"
    assert dumps(1, object_hook=None, check_circular=False) == "1"
    assert Fragment(bytes=b"1", validate=False) is not None


def test_numpy_booleans_are_booleans():
    np = pytest.importorskip("numpy")
    a = []
    a.append(a)
    with pytest.raises(ValueError, match="cycle detected"):
        dumps(a, check_circular=np.True_)
    assert dumps([[1]], check_circular=np.False_) == "[[1]]"
    with pytest.raises(TypeError, match="'int64' object cannot be cast as 'bool'"):
        dumps(1, check_circular=np.int64(1))


@pytest.mark.parametrize("name", ["object_hooks", "object_hoo", "object_hook\x00", "", "o", "\udc80", "objéct_hook",
                                  "check_circular\x00x", "c"])
def test_keyword_names_are_matched_exactly(name):
    with pytest.raises(TypeError) as info:
        dumps(1, **{name: None})
    assert str(info.value) == f"dumps() got an unexpected keyword argument '{name}'"


def test_failing_calls_release_their_arguments():
    value, hook_arg = [1, 2, 3], lambda o: o

    def fail():
        for call in (
            lambda: dumps(value, check_circular=None),
            lambda: dumps(value, 1),
            lambda: dumps(value, object_hook=hook_arg, bogus=1),
            lambda: loads(value, object_hook=hook_arg, depth_limit=0),
        ):
            with pytest.raises((TypeError, ValueError)):
                call()

    assert_no_refs_added(fail, [value, hook_arg], calls=200)


def test_wrapped_error_keeps_the_cause():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as exc:
                raise TypeError("outer") from exc

    with pytest.raises(TypeError, match="^argument 'depth_limit': outer$") as info:
        loads("1", depth_limit=Bad())
    assert isinstance(info.value.__cause__, KeyError)
