"""The parser conformance suite and the benchmark corpora: y_ files decode as
the stdlib does, n_ files fail with a located ValueError, i_ files either way;
loadb and Fragment agree on every file."""
import json
import re

import pytest

from datadir import require
from tavrik import Fragment, dumpb, loadb, loads

SUITE = require("conformance/test_parsing")
BENCH = require("bench")

SUITE_FILES = sorted(SUITE.glob("*.json"))
BENCH_FILES = sorted(BENCH.glob("*.json"))
NOTE = re.compile(r"at input location \d+")


def ids(paths):
    return [p.name for p in paths]


def outcome(call, data):
    """('ok', value) or ('error', exception)."""
    try:
        return "ok", call(data)
    except ValueError as e:
        return "error", e


def assert_located(exc, length):
    notes = getattr(exc, "__notes__", [])
    assert len(notes) == 1 and NOTE.fullmatch(notes[0]), notes
    assert 0 <= int(notes[0].rsplit(" ", 1)[1]) <= length


def test_suite_is_present():
    groups = {prefix: [p for p in SUITE_FILES if p.name.startswith(prefix)] for prefix in ("y_", "n_", "i_")}
    assert all(groups.values()) and sum(map(len, groups.values())) == len(SUITE_FILES)


@pytest.mark.parametrize("path", [p for p in SUITE_FILES if p.name.startswith("y_")], ids=lambda p: p.name)
def test_accepted(path):
    data = path.read_bytes()
    expected = json.loads(data.decode("utf-8"))
    assert loadb(data) == expected
    assert loads(data.decode("utf-8")) == expected
    assert dumpb([Fragment(data)]) == b"[" + data + b"]"


@pytest.mark.parametrize("path", [p for p in SUITE_FILES if p.name.startswith("n_")], ids=lambda p: p.name)
def test_rejected(path):
    data = path.read_bytes()
    kind, exc = outcome(loadb, data)
    assert kind == "error"
    assert_located(exc, len(data))
    kind, exc = outcome(Fragment, data)
    assert kind == "error"
    assert_located(exc, len(data))


@pytest.mark.parametrize("path", [p for p in SUITE_FILES if p.name.startswith("i_")], ids=lambda p: p.name)
def test_implementation_defined(path):
    data = path.read_bytes()
    kind, result = outcome(loadb, data)
    if kind == "error":
        assert_located(result, len(data))
    else:
        assert result == json.loads(data.decode("utf-8"))


@pytest.mark.parametrize("path", SUITE_FILES + BENCH_FILES, ids=ids(SUITE_FILES + BENCH_FILES))
def test_loadb_and_fragment_agree(path):
    data = path.read_bytes()
    built, built_exc = outcome(loadb, data)
    checked, checked_exc = outcome(Fragment, data)
    assert built == checked
    if built == "ok":
        return
    assert built_exc.__notes__ == checked_exc.__notes__
    if isinstance(built_exc, UnicodeDecodeError):
        # Malformed UTF-8 in a string: the interpreter's exception from
        # loadb, the strict check's own from Fragment, at the same place.
        assert type(checked_exc) is UnicodeDecodeError
        assert (checked_exc.start, checked_exc.end) == (built_exc.start, built_exc.end)
    else:
        assert type(built_exc) is type(checked_exc) is ValueError
        assert str(built_exc) == str(checked_exc)


@pytest.mark.parametrize("path", BENCH_FILES, ids=ids(BENCH_FILES))
def test_corpus_matches_stdlib(path):
    data = path.read_bytes()
    expected = json.loads(data)
    assert loadb(data) == expected
    assert loads(data.decode("utf-8")) == expected
