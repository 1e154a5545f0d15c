"""A result holds its own size and no more: the memory that the encoder
allocates during a call and leaves allocated while the result is alive is at
most sys.getsizeof(result) + 1024 bytes, for dumps and dumpb, for text of
every storage width, for small, medium and large results, and for the shared
benchmark documents.

Each measurement runs in a fresh interpreter. The encoder is warmed up first
on a small document of its own (what it makes once, on its first calls, is
not any result's), the collector is run and then held off, every name the
measurement uses is bound before tracing starts (so that no dict grows
during it), and tracemalloc's count of traced bytes is read just before the
call and just after it, with the result held. tracemalloc counts each block
at the size asked of the allocator: a result allocated with room to spare
and then given a smaller length counts whole, and so does any other block
the call leaves behind; a result shrunk with a realloc counts at its new
size, the allocator having taken the tail back. The measure is checked
against results made with spare room on purpose."""
import json
import sys
from pathlib import Path

import pytest

import datadir

SLACK = 1024

MEASURE = r"""
import ctypes, gc, json, sys, tracemalloc
import tavrik

case = {case!r}


def document():
    if "path" in case:
        with open(case["path"], "rb") as f:
            return json.loads(f.read())
    unit = case["unit"]
    if case["shape"] == "one string":
        return [unit * max(1, case["target"] // len(unit.encode()))]
    record = {{"id": 123456, "text": unit * 4, "n": 1.5}}
    per_record = len(json.dumps(record, ensure_ascii=False).encode())
    return [{{"id": i, "text": unit * 4, "n": 1.5}} for i in range(max(1, case["target"] // per_record))]


HEADER = object.__basicsize__  # where a bytes keeps its size and a str its length


def bytes_with_room(data, room):
    # A bytes of `room` bytes told it holds len(data): the fault of a result
    # that keeps the block it was written into.
    make = ctypes.pythonapi.PyBytes_FromStringAndSize
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.c_char_p, ctypes.c_ssize_t]
    out = make(None, room)
    start = id(out) + bytes.__basicsize__ - 1
    ctypes.memmove(start, data, len(data))
    ctypes.memset(start + len(data), 0, 1)
    ctypes.c_ssize_t.from_address(id(out) + HEADER).value = len(data)
    return out


def str_with_room(text, room):
    # The same for a str: allocated for `room` characters, told it has len(text).
    make = ctypes.pythonapi.PyUnicode_New
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.c_ssize_t, ctypes.c_uint32]
    out = make(room, max(map(ord, text), default=0))
    top = max(map(ord, text), default=0)
    kind = 1 if top < 0x100 else 2 if top < 0x10000 else 4
    header = sys.getsizeof(text) - (len(text) + 1) * kind
    raw = text.encode({{1: "latin-1", 2: "utf-16-le", 4: "utf-32-le"}}[kind])
    ctypes.memmove(id(out) + header, raw, len(raw))
    ctypes.memset(id(out) + header + len(raw), 0, kind)
    ctypes.c_ssize_t.from_address(id(out) + HEADER).value = len(text)
    return out


kept = []

ENCODERS = {{
    "dumps": tavrik.dumps,
    "dumpb": tavrik.dumpb,
    # Results made exactly, the standard library's way: the measure's noise.
    "exact bytes": lambda doc: json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode(),
    "exact str": lambda doc: json.dumps(doc, ensure_ascii=False, separators=(",", ":")),
    # Results that hold twice their size, for the measure to flag.
    "bytes with room": lambda doc: bytes_with_room(tavrik.dumpb(doc), 2 * len(tavrik.dumpb(doc))),
    "str with room": lambda doc: str_with_room(tavrik.dumps(doc), 2 * len(tavrik.dumps(doc))),
    "copy kept aside": lambda doc: kept.append(tavrik.dumpb(doc)) or tavrik.dumpb(doc),
}}

encode = ENCODERS[case["encoder"]]
doc = document()
# What the code makes once, on its first calls, is no result's.
warm_up = [1, "\u00e9\u4e2d\U0001f600", {{"k": 2.5, "n": None}}]
tavrik.dumps(warm_up, object_hook=lambda o: "x")
tavrik.dumpb(warm_up, object_hook=lambda o: "x")
encode(warm_up)
result = before = after = None
gc.collect()
gc.disable()
tracemalloc.start()
before = tracemalloc.get_traced_memory()[0]
result = encode(doc)
after = tracemalloc.get_traced_memory()[0]
tracemalloc.stop()
gc.enable()
text = result.decode("utf-8") if isinstance(result, bytes) else result
print(json.dumps({{
    "held": after - before,
    "size": sys.getsizeof(result),
    "utf8": len(text.encode()),
    "type": type(result).__name__,
    "same": json.loads(text) == doc,
}}))
"""


def measure(run_python, **case):
    result = run_python(MEASURE.format(case=case))
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.strip().splitlines()[-1])


def assert_holds_its_size(m, encoder):
    assert m["same"], "the result is not the document's text"
    assert m["type"] == ("bytes" if encoder in ("dumpb", "exact bytes") else "str")
    # The measure sees the result itself...
    assert m["held"] >= m["size"] - SLACK, m
    # ...and nothing more than its size.
    assert m["held"] <= m["size"] + SLACK, f"held {m['held']} bytes for a result of {m['size']} ({m['held'] / m['size']:.2f}x)"


UNITS = {
    "ASCII": "plain text, ",
    "Latin-1": "caf\u00e9 cr\u00e8me, ",
    "BMP": "\u4e2d\u6587 text, ",
    "astral": "\U0001f600 emoji, ",
}
SIZES = {"small": 100, "medium": 50_000, "large": 2_000_000}
ENCODERS = ["dumps", "dumpb"]


@pytest.mark.parametrize("encoder", ENCODERS)
@pytest.mark.parametrize("size", list(SIZES))
@pytest.mark.parametrize("shape", ["records", "one string"])
@pytest.mark.parametrize("text", list(UNITS))
def test_generated_results_hold_their_size(subprocess_python, text, shape, size, encoder):
    m = measure(subprocess_python, encoder=encoder, unit=UNITS[text], shape=shape, target=SIZES[size])
    # The document has the size asked for, within a record.
    assert SIZES[size] // 2 <= m["utf8"] <= SIZES[size] + 200, m
    assert_holds_its_size(m, encoder)


def corpora():
    reason = datadir.missing("bench")
    if reason is not None:
        return [pytest.param(None, marks=pytest.mark.skip(reason=reason), id="no data")]
    return [pytest.param(path, id=path.stem) for path in sorted((datadir.data_dir() / "bench").glob("*.json"))]


@pytest.mark.parametrize("encoder", ENCODERS)
@pytest.mark.parametrize("path", corpora())
def test_benchmark_results_hold_their_size(subprocess_python, path, encoder):
    m = measure(subprocess_python, encoder=encoder, path=str(path))
    assert_holds_its_size(m, encoder)


# ---- the measure itself -----------------------------------------------------------


@pytest.mark.parametrize("size", ["medium", "large"])
@pytest.mark.parametrize("encoder", ["exact bytes", "exact str"])
@pytest.mark.parametrize("text", ["ASCII", "astral"])
def test_the_measure_passes_exact_results(subprocess_python, text, encoder, size):
    m = measure(subprocess_python, encoder=encoder, unit=UNITS[text], shape="records", target=SIZES[size])
    assert_holds_its_size(m, encoder)


@pytest.mark.parametrize("size", ["medium", "large"])
@pytest.mark.parametrize("encoder, text", [(encoder, text) for encoder in ("bytes with room", "str with room")
                                           for text in UNITS] + [("copy kept aside", "ASCII")])
def test_the_measure_flags_results_that_hold_twice_their_size(subprocess_python, encoder, text, size):
    m = measure(subprocess_python, encoder=encoder, unit=UNITS[text], shape="records", target=SIZES[size])
    assert m["same"]
    assert m["held"] > m["size"] + SLACK, m
    assert m["held"] >= 1.9 * m["size"], m
