import inspect
import sys

import pytest

import tavrik

FUNCTIONS = {
    "dumps": ("(value, *, object_hook=None, check_circular=True)", "Serialize a value into a JSON `str`."),
    "dumpb": ("(value, *, object_hook=None, check_circular=True)", "Serialize a value into a UTF-8 encoded JSON `bytes`."),
    "loads": ("(json, *, object_hook=None, depth_limit=None)", "Deserialize a JSON-encoded value."),
    "loadb": ("(json, *, object_hook=None, depth_limit=None)", "Deserialize a JSON-encoded value."),
}


def test_module_attributes():
    assert tavrik.__all__ == ["loads", "loadb", "dumps", "dumpb", "Fragment"]
    assert tavrik.__doc__ == ""
    assert all(hasattr(tavrik, name) for name in tavrik.__all__)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_surface(name):
    func = getattr(tavrik, name)
    signature, first_line = FUNCTIONS[name]
    assert str(inspect.signature(func)) == signature
    assert func.__doc__.splitlines()[0] == first_line
    assert "--" not in func.__doc__.splitlines()[:2]
    assert func.__module__ == "tavrik"
    assert func.__self__ is tavrik
    assert func.__name__ == name


def test_reimport_returns_same_module():
    functions = [tavrik.dumps, tavrik.loads]
    del sys.modules["tavrik"]
    try:
        import tavrik as again
    finally:
        sys.modules["tavrik"] = tavrik
    assert again is tavrik
    assert [again.dumps, again.loads] == functions


def test_second_interpreter_is_refused(subprocess_python):
    result = subprocess_python(
        """
        import tavrik
        try:
            import _testcapi
        except ImportError:
            print("SKIP")
            raise SystemExit
        _testcapi.run_in_subinterp("import tavrik")
        """
    )
    if result.stdout.strip() == "SKIP":
        pytest.skip("_testcapi is not available")
    assert "ImportError" in result.stderr
    assert "subinterpreters" in result.stderr


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "null"),
        (True, "true"),
        (False, "false"),
        ([], "[]"),
        ((), "[]"),
        ({}, "{}"),
        ([1, (2, []), {}], "[1,[2,[]],{}]"),
        ({"a": [1, 2], "b": None}, '{"a":[1,2],"b":null}'),
    ],
)
def test_dumps_and_dumpb_agree(value, text):
    assert tavrik.dumps(value) == text
    assert tavrik.dumpb(value) == text.encode()


def test_loads_and_loadb_take_str_and_bytes():
    assert tavrik.loads(b"[1]") == [1]
    assert tavrik.loadb("[1]") == [1]
    for func in (tavrik.loads, tavrik.loadb):
        with pytest.raises(TypeError, match="^expected a str or bytes$") as info:
            func(bytearray(b"1"))
        assert not getattr(info.value, "__notes__", None)
