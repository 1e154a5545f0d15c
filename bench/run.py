"""Speed comparison of tavrik with other JSON libraries on real documents.

    python bench/run.py [--quick] [--out DIR]

Every JSON document in the bench/ folder of the data folder ($TAVRIK_DATA,
by default ../shared/data beside the checkout) is encoded and decoded by tavrik
and by each peer that is installed (stdlib json, orjson, msgspec, ssrjson,
ujson, simplejson, python-rapidjson). Before anything is timed, every
contender's result is checked against the stdlib's: a decoder must build an
equal object, an encoder's text must decode (with stdlib json) to an equal
object. A contender that raises or disagrees is n/a for that document and
direction.

Timing: for every document and direction the contenders take turns, one
sample each per round in a freshly shuffled order, so drift on the machine
hits them all alike; the medians and quartiles over the rounds are reported.
A sample times the same number of calls for every contender, sized to the
fastest one's first call.
Samples are taken on the thread's CPU clock (--clock wall for elapsed time),
since the machines are shared and other processes would otherwise count.
CPython keeps the UTF-8 form of a non-ASCII `str` once anyone has asked for
it, so a warm input would reward whoever calls repeatedly on the same object:
where the input holds non-ASCII strings, every timed call gets one that no
earlier call has seen (a fresh `str`, or a freshly decoded object). ASCII
strings carry no such state and are reused. Results are kept alive until
the sample is taken, so deallocation is not timed; the cyclic garbage
collector is off while timing.

Also measured: throughput on one long ASCII and one long non-ASCII string
against a plain copy of the same bytes, and the peak memory of one encode and
one decode of the largest document, each in a fresh subprocess.

Results go to the terminal and to OUT (default bench/results/, or
bench/results/quick/ with --quick): results.md, results.csv, memory.csv and
chart.png.
"""

from __future__ import annotations

import argparse
import csv
import functools
import gc
import importlib.metadata
import json
import math
import os
import platform
import random
import re
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))
import datadir  # noqa: E402

CORPUS_DIR = datadir.data_dir() / "bench"

# Distribution names on PyPI, for the version column.
DIST = {
    "tavrik": "tavrik",
    "json": None,
    "orjson": "orjson",
    "msgspec": "msgspec",
    "ssrjson": "ssrjson",
    "ujson": "ujson",
    "simplejson": "simplejson",
    "rapidjson": "python-rapidjson",
}
ORDER = list(DIST)

DECODE_BYTES = "decode from bytes"
DECODE_STR = "decode from str"
ENCODE_BYTES = "encode to bytes"
ENCODE_STR = "encode to str"
DIRECTIONS = [DECODE_BYTES, DECODE_STR, ENCODE_BYTES, ENCODE_STR]


# ---- contenders --------------------------------------------------------------


def load_contenders(notes: list[str]) -> dict[str, dict[str, Callable]]:
    """Maps contender name -> direction -> callable. Peers that cannot be
    imported are left out with a note."""
    out: dict[str, dict[str, Callable]] = {}

    import tavrik

    out["tavrik"] = {
        DECODE_BYTES: tavrik.loadb,
        DECODE_STR: tavrik.loads,
        ENCODE_BYTES: tavrik.dumpb,
        ENCODE_STR: tavrik.dumps,
    }

    def compact_json(o):
        return json.dumps(o, separators=(",", ":"), ensure_ascii=False)

    out["json"] = {
        DECODE_BYTES: json.loads,
        DECODE_STR: json.loads,
        ENCODE_BYTES: lambda o: compact_json(o).encode(),
        ENCODE_STR: compact_json,
    }

    def peer(name, make):
        try:
            out[name] = make()
        except ImportError as e:
            notes.append(f"{name}: not installed, skipped ({e})")

    def make_orjson():
        import orjson

        return {
            DECODE_BYTES: orjson.loads,
            DECODE_STR: orjson.loads,
            ENCODE_BYTES: orjson.dumps,
            ENCODE_STR: lambda o: orjson.dumps(o).decode(),
        }

    def make_msgspec():
        import msgspec

        dec = msgspec.json.Decoder()
        enc = msgspec.json.Encoder()
        return {
            DECODE_BYTES: dec.decode,
            DECODE_STR: dec.decode,
            ENCODE_BYTES: enc.encode,
            ENCODE_STR: lambda o: enc.encode(o).decode(),
        }

    def make_ssrjson():
        import ssrjson

        return {
            DECODE_BYTES: ssrjson.loads,
            DECODE_STR: ssrjson.loads,
            ENCODE_BYTES: ssrjson.dumps_to_bytes,
            ENCODE_STR: ssrjson.dumps,
        }

    def make_ujson():
        import ujson

        # Forward slashes are left alone, as every other contender does.
        dumps = functools.partial(ujson.dumps, ensure_ascii=False, escape_forward_slashes=False)
        return {
            DECODE_BYTES: ujson.loads,
            DECODE_STR: ujson.loads,
            ENCODE_BYTES: lambda o: dumps(o).encode(),
            ENCODE_STR: dumps,
        }

    def make_simplejson():
        import simplejson

        dumps = functools.partial(simplejson.dumps, separators=(",", ":"), ensure_ascii=False)
        return {
            DECODE_BYTES: simplejson.loads,
            DECODE_STR: simplejson.loads,
            ENCODE_BYTES: lambda o: dumps(o).encode(),
            ENCODE_STR: dumps,
        }

    def make_rapidjson():
        import rapidjson

        dumps = functools.partial(rapidjson.dumps, ensure_ascii=False)
        return {
            DECODE_BYTES: rapidjson.loads,
            DECODE_STR: rapidjson.loads,
            ENCODE_BYTES: lambda o: dumps(o).encode(),
            ENCODE_STR: dumps,
        }

    peer("orjson", make_orjson)
    peer("msgspec", make_msgspec)
    peer("ssrjson", make_ssrjson)
    peer("ujson", make_ujson)
    peer("simplejson", make_simplejson)
    peer("rapidjson", make_rapidjson)
    return out


def version_of(name: str) -> str:
    dist = DIST.get(name)
    if dist is None:
        return f"stdlib {platform.python_version()}"
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "?"


# ---- inputs ------------------------------------------------------------------


@dataclass
class Corpus:
    name: str
    data: bytes
    value: object  # the stdlib's decoding: the reference for every check
    text: str = ""
    canonical: str = ""  # canonical(value)
    non_ascii_strings: bool = True  # does value hold a non-ASCII str?

    def __post_init__(self):
        self.text = self.data.decode("utf-8")
        self.canonical = canonical(self.value)
        self.non_ascii_strings = has_non_ascii_str(self.value)

    @property
    def size(self) -> int:
        return len(self.data)


def has_non_ascii_str(value) -> bool:
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, str):
            if not v.isascii():
                return True
        elif isinstance(v, dict):
            stack.extend(v.keys())
            stack.extend(v.values())
        elif isinstance(v, list):
            stack.extend(v)
    return False


def refuse_constant(name):
    raise ValueError(f"non-finite number {name}")


def load_corpora(notes: list[str], only: list[str] | None) -> list[Corpus]:
    corpora = []
    for path in sorted(CORPUS_DIR.iterdir()):
        if not path.is_file() or (only and path.stem not in only):
            continue
        data = path.read_bytes()
        try:
            # NaN-free documents only: NaN != NaN would fail every check.
            value = json.loads(data, parse_constant=refuse_constant)
        except ValueError as e:
            notes.append(f"{path.name}: skipped, not a JSON document ({e.__class__.__name__})")
            continue
        corpora.append(Corpus(path.stem, data, value))
    return corpora


# Web-API sized documents, where the per-call cost weighs as much as the text.
SMALL_RECORD = {"id": 12345, "name": "Ada Lovelace", "email": "ada@example.com", "active": True, "score": 98.5}


def small_corpora(only: list[str] | None) -> list[Corpus]:
    records = [dict(SMALL_RECORD, id=SMALL_RECORD["id"] + i, name=f"user {i}") for i in range(20)]
    docs = {"small-record": SMALL_RECORD, "small-records-20": records}
    return [Corpus(name, json.dumps(value).encode(), value) for name, value in docs.items()
            if not only or name in only]


def fresh_input(direction: str, corpus: Corpus):
    """An input equal to the document in which no earlier call can have left
    state behind."""
    if direction == DECODE_BYTES:
        return corpus.data  # bytes carry no cached state
    if direction == DECODE_STR:
        return corpus.data.decode("utf-8") if not corpus.text.isascii() else corpus.text
    return json.loads(corpus.data) if corpus.non_ascii_strings else corpus.value


def canonical(value) -> str:
    """The stdlib's text of value: equal for two values only if they hold the
    same types too (1 == 1.0 == True in Python, but not here), in the same
    order."""
    return json.dumps(value, allow_nan=False)


def check(direction: str, result, expected: str) -> str | None:
    """None if `result` is a correct answer for the value whose canonical()
    text is `expected`, else the reason."""
    if direction in (DECODE_BYTES, DECODE_STR):
        try:
            return None if canonical(result) == expected else "decoded value differs"
        except (TypeError, ValueError):
            return "decoded value differs"
    want = bytes if direction == ENCODE_BYTES else str
    if type(result) is not want:
        return f"returned {type(result).__name__}"
    try:
        back = json.loads(result)
    except ValueError:
        return "output is not JSON"
    return None if canonical(back) == expected else "output decodes to a different value"


# ---- timing ------------------------------------------------------------------


@dataclass
class Cell:
    """The outcome of one contender on one document in one direction."""

    status: str = "ok"  # "ok" or the reason it is n/a
    samples: list[float] = field(default_factory=list)  # seconds per call
    calls: int = 0  # calls per sample

    @property
    def ok(self) -> bool:
        return self.status == "ok" and bool(self.samples)

    @property
    def median(self) -> float:
        return statistics.median(self.samples)

    def quartiles(self) -> tuple[float, float]:
        if len(self.samples) < 2:
            return self.samples[0], self.samples[0]
        q = statistics.quantiles(self.samples, n=4, method="inclusive")
        return q[0], q[2]


# The clock of every sample: the calling thread's CPU time by default, since
# the machines this runs on are shared and a wall clock also counts the time
# other processes hold the core; --clock wall switches to the wall clock.
CLOCKS = {"cpu": time.thread_time_ns, "wall": time.perf_counter_ns}
clock = CLOCKS["cpu"]


def one_sample(fn: Callable, inputs: list) -> float:
    """Seconds per call of fn over inputs; results live until the clock stops."""
    results = []
    keep = results.append
    gc.disable()
    try:
        t0 = clock()
        for x in inputs:
            keep(fn(x))
        t1 = clock()
    finally:
        gc.enable()
    del results
    return (t1 - t0) / 1e9 / len(inputs)


def try_call(fn: Callable, x) -> tuple[object, str | None, float]:
    t0 = time.perf_counter()
    try:
        result = fn(x)
    except NotImplementedError:
        return None, "not implemented", 0.0
    except Exception as e:  # any failure makes the contender n/a here
        return None, f"raised {type(e).__name__}", 0.0
    return result, None, time.perf_counter() - t0


@dataclass
class Plan:
    rounds: int
    target: float  # seconds of calls per sample
    max_calls: int
    max_input_bytes: int  # cap on the summed document size of one sample


def measure(
    fns: dict[str, Callable], make_input: Callable[[], object], verdict: Callable[[str, object], str | None],
    plan: Plan, size: int, rng: random.Random,
) -> dict[str, Cell]:
    """Checks every contender once (verdict(name, result) is None when the
    result is right), then times them round-robin. Every contender makes the
    same number of calls per sample, as many as fill the target time for the
    fastest: the results of a sample stay alive, and how many are alive
    changes what a call costs (the memory it takes fresh from the system)."""
    cells: dict[str, Cell] = {}
    fastest = math.inf
    for name, fn in fns.items():
        cell = Cell()
        result, error, elapsed = try_call(fn, make_input())
        if error is None:
            error = verdict(name, result)
        del result
        if error is not None:
            cell.status = error
        else:
            fastest = min(fastest, elapsed)
        cells[name] = cell
    live = [n for n in fns if cells[n].status == "ok"]
    by_time = plan.target / max(fastest, 1e-7)
    by_size = plan.max_input_bytes / max(size, 1)
    for name in live:
        cells[name].calls = max(1, min(plan.max_calls, int(by_time), int(by_size)))
    for _ in range(plan.rounds):
        rng.shuffle(live)
        for name in live:
            inputs = [make_input() for _ in range(cells[name].calls)]
            try:
                cells[name].samples.append(one_sample(fns[name], inputs))
            except Exception as e:
                cells[name].status = f"raised {type(e).__name__}"
            del inputs
        live = [n for n in live if cells[n].status == "ok"]
    return cells


def geomean(values: list[float]) -> float:
    return math.exp(sum(math.log(v) for v in values) / len(values))


# ---- long strings ------------------------------------------------------------

NON_ASCII_UNIT = "Grüße aus Köln — 日本語のテキスト, Ελληνικά, русский текст. "


def long_strings(mib: int) -> list[tuple[str, bytes]]:
    """(label, UTF-8 bytes) of one ASCII and one non-ASCII string of `mib` MiB."""
    n = mib << 20
    ascii_unit = b"The quick brown fox jumps over the lazy dog; 0123456789. "
    ascii_bytes = (ascii_unit * (n // len(ascii_unit) + 1))[:n]
    unit = NON_ASCII_UNIT.encode()
    text = (unit * (n // len(unit) + 1))[:n].decode("utf-8", errors="ignore")
    return [(f"ASCII, {mib} MiB", ascii_bytes), (f"non-ASCII, {mib} MiB", text.encode())]


def bench_strings(contenders, mib: int, rounds: int, rng: random.Random):
    """Rows (label, direction, name, Cell, utf8_size)."""
    rows = []
    plan = Plan(rounds=rounds, target=0.0, max_calls=1, max_input_bytes=1 << 62)
    references = ("bytes copy", "str.encode", "bytes.decode")
    for label, raw in long_strings(mib):
        text = raw.decode()
        doc = json.dumps(text, ensure_ascii=False).encode()
        for direction in (ENCODE_BYTES, DECODE_BYTES):
            fns = {n: c[direction] for n, c in contenders.items()}
            if direction == ENCODE_BYTES:
                # A fresh str every call: decoding makes one with no UTF-8 cache.
                make_input = raw.decode
                fns["bytes copy"] = lambda s, raw=raw: bytes(memoryview(raw))
                fns["str.encode"] = str.encode
            else:
                make_input = lambda doc=doc: doc
                fns["bytes copy"] = lambda b: bytes(memoryview(b))
                fns["bytes.decode"] = bytes.decode

            def verdict(name, result, direction=direction, expected=canonical(text)):
                return None if name in references else check(direction, result, expected)

            cells = measure(fns, make_input, verdict, plan, len(raw), rng)
            rows += [(label, direction, n, cell, len(raw)) for n, cell in cells.items()]
    return rows


# ---- call overhead -------------------------------------------------------------


def bench_calls(contenders, rounds: int, rng: random.Random) -> list[tuple[str, str, Cell]]:
    """Rows (value label, call, Cell): the cost of a call on tiny values,
    with and without a keyword argument, next to orjson's plain call. Every
    call goes through a lambda, so that the differences are the calls' own."""
    import tavrik

    rows = []
    plan = Plan(rounds=rounds, target=0.002, max_calls=2000, max_input_bytes=1 << 62)
    for label, value in (("1", 1), ("small record", SMALL_RECORD)):
        fns = {
            "tavrik.dumps(x)": lambda x: tavrik.dumps(x),
            "tavrik.dumps(x, check_circular=True)": lambda x: tavrik.dumps(x, check_circular=True),
            "tavrik.dumpb(x, object_hook=None)": lambda x: tavrik.dumpb(x, object_hook=None),
        }
        if "orjson" in contenders:
            fns["orjson.dumps(x)"] = lambda x, f=contenders["orjson"][ENCODE_BYTES]: f(x)
        cells = measure(fns, lambda value=value: value, lambda n, r: None, plan, 1, rng)
        rows += [(label, name, cell) for name, cell in cells.items()]
    return rows


def call_rows(rows) -> tuple[list[str], list[list[str]]]:
    headers = ["value", "call", "time per call", "÷ tavrik.dumps(x)"]
    base = {label: cell for label, name, cell in rows if name == "tavrik.dumps(x)"}
    table = [[label, name, fmt_time(cell.median) if cell.ok else "n/a",
              f"{cell.median / base[label].median:.2f}" if cell.ok and base[label].ok else "n/a"]
             for label, name, cell in rows]
    return headers, table


# ---- memory ------------------------------------------------------------------


def probe_memory(name: str, direction: str, path: str, method: str) -> dict:
    """Runs in a fresh interpreter: peak memory of one call."""
    contenders = load_contenders([])
    fn = contenders[name][direction]
    data = Path(path).read_bytes()
    x = data if direction == DECODE_BYTES else json.loads(data)
    gc.collect()
    if method == "tracemalloc":
        import tracemalloc

        tracemalloc.start()
        result = fn(x)
        current, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        return {"peak": peak, "retained": current, "out": len(result) if isinstance(result, bytes) else None}

    def status(key: str) -> int:
        with open("/proc/self/status") as f:
            return int(re.search(key + r":\s+(\d+)", f.read()).group(1)) * 1024

    before = status("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark to the current size
    except OSError:
        return {"peak": None}
    result = fn(x)
    return {"peak": status("VmHWM") - before}


def bench_memory(contenders, corpus: Corpus, notes: list[str]) -> list[dict]:
    rows = []
    path = str(CORPUS_DIR / f"{corpus.name}.json")
    for direction in (DECODE_BYTES, ENCODE_BYTES):
        for name in contenders:
            row = {"direction": direction, "contender": name, "corpus": corpus.name}
            for method in ("tracemalloc", "rss"):
                cmd = [sys.executable, __file__, "--probe-memory", name, direction, path, method]
                proc = subprocess.run(cmd, capture_output=True, text=True)
                if proc.returncode != 0:
                    last = (proc.stderr.strip().splitlines() or ["failed"])[-1]
                    row[method] = None
                    row["status"] = "not implemented" if "NotImplementedError" in last else last[:60]
                    break
                got = json.loads(proc.stdout)
                row[method] = got["peak"]
                if method == "tracemalloc":
                    row["retained"] = got["retained"]
            rows.append(row)
    return rows


# ---- reporting ---------------------------------------------------------------


def fmt_time(s: float) -> str:
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.3g} ms"
    return f"{s * 1e6:.3g} µs"


def fmt_bytes(n: int | None) -> str:
    if n is None:
        return "n/a"
    return f"{n / (1 << 20):.1f} MiB"


def machine_info() -> dict[str, str]:
    cpu = "unknown"
    try:
        m = re.search(r"^model name\s*:\s*(.+)$", Path("/proc/cpuinfo").read_text(), re.M)
        cpu = m.group(1).strip() if m else cpu
        m = re.search(r"^flags\s*:\s*(.+)$", Path("/proc/cpuinfo").read_text(), re.M)
        if m:
            simd = [f for f in ("sse4_2", "avx2", "avx512f", "avx512bw") if f in m.group(1).split()]
            cpu += f" ({', '.join(simd)})" if simd else ""
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    try:
        commit = subprocess.run(
            ["git", "-C", str(REPO), "describe", "--always", "--dirty"], capture_output=True, text=True
        ).stdout.strip()
    except OSError:
        commit = ""
    return {
        "CPU": cpu,
        "cores": f"{os.cpu_count()} ({usable} usable by this process)",
        "Python": f"{platform.python_implementation()} {platform.python_version()} "
                  f"({platform.python_build()[1]}, {platform.python_compiler()})",
        "OS": platform.platform(),
        "tavrik commit": commit or "unknown",
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "load average at start": " ".join(f"{x:.2f}" for x in os.getloadavg()),
    }


def ratio(cell: Cell, base: Cell) -> float | None:
    return cell.median / base.median if cell.ok and base.ok else None


def geomean_ratios(results, direction, name) -> tuple[float | None, int, int]:
    """Geometric mean over documents of name's time / tavrik's time."""
    rs = [ratio(cells[name], cells["tavrik"]) for (d, _), cells in results.items() if d == direction and name in cells]
    total = len(rs)
    rs = [r for r in rs if r is not None]
    return (geomean(rs) if rs else None), len(rs), total


def cell_text(cell: Cell, base: Cell, markdown: bool) -> str:
    if not cell.ok:
        return "n/a"
    lo, hi = cell.quartiles()
    spread = (hi - lo) / 2 / cell.median * 100
    r = ratio(cell, base)
    t = fmt_time(cell.median)
    if markdown:
        t += f" ±{spread:.0f}%"
    return t + (f" ({r:.2f}×)" if r is not None and cell is not base else "")


def terminal_table(headers: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(r[i]) for r in [headers] + rows) for i in range(len(headers))]
    line = lambda r: "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
    return "\n".join([line(headers), line(["-" * w for w in widths])] + [line(r) for r in rows])


def md_table(headers: list[str], rows: list[list[str]]) -> str:
    out = ["| " + " | ".join(headers) + " |", "|" + "|".join(["---"] + ["--:"] * (len(headers) - 1)) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def direction_rows(results, corpora, names, direction, markdown: bool) -> list[list[str]]:
    rows = []
    for corpus in corpora:
        cells = results[(direction, corpus.name)]
        base = cells["tavrik"]
        label = f"{corpus.name} ({corpus.size / 1024:.0f} KiB)"
        rows.append([label] + [cell_text(cells[n], base, markdown) for n in names])
    geo = ["geometric mean of ratios"]
    for n in names:
        g, k, total = geomean_ratios(results, direction, n)
        if n == "tavrik":
            geo.append("1.00×" if g is not None else "n/a")
        else:
            geo.append("n/a" if g is None else f"{g:.2f}×" + ("" if k == total else f" ({k}/{total})"))
    rows.append([f"**{geo[0]}**" if markdown else geo[0]] + geo[1:])
    return rows


def summary_rows(results, names) -> tuple[list[str], list[list[str]]]:
    """Geometric means of every peer's ratio, one row per direction."""
    peers = [n for n in names if n != "tavrik"]
    rows = []
    for direction in DIRECTIONS:
        row = [direction]
        for n in peers:
            g, k, total = geomean_ratios(results, direction, n)
            row.append("n/a" if g is None else f"{g:.2f}×" + ("" if k == total else f" ({k}/{total})"))
        rows.append(row)
    return ["direction"] + peers, rows


def string_rows(srows, direction, spread: bool) -> tuple[list[str], list[list[str]]]:
    labels = list(dict.fromkeys(r[0] for r in srows))
    names = list(dict.fromkeys(r[2] for r in srows if r[1] == direction))
    table = []
    for n in names:
        row = [n]
        for label in labels:
            cell, size = next((c, s) for (l, d, nn, c, s) in srows if l == label and d == direction and nn == n)
            if not cell.ok:
                row.append("n/a")
                continue
            lo, hi = cell.quartiles()
            row.append(f"{size / cell.median / 1e9:.2f} GB/s"
                       + (f" ±{(hi - lo) / 2 / cell.median * 100:.0f}%" if spread else ""))
        table.append(row)
    return ["contender"] + labels, table


def notes_on_status(results) -> list[str]:
    seen: dict[tuple[str, str], list[str]] = {}
    for (direction, corpus), cells in results.items():
        for name, cell in cells.items():
            if cell.status != "ok":
                seen.setdefault((name, f"{direction}: {cell.status}"), []).append(corpus)
    return [f"{name}, {what} on {', '.join(cs)}" for (name, what), cs in seen.items()]


def write_csv(path: Path, results, corpora, srows):
    sizes = {c.name: c.size for c in corpora}
    with path.open("w", newline="") as f:
        w = csv.writer(f)
        w.writerow(
            ["direction", "document", "size_bytes", "contender", "status", "median_s", "q1_s", "q3_s", "min_s",
             "samples", "calls_per_sample", "ratio_to_tavrik", "throughput_GBps"]
        )

        def emit(direction, doc, size, name, cell, base):
            if cell.ok:
                q1, q3 = cell.quartiles()
                r = ratio(cell, base) if base is not None else None
                w.writerow([direction, doc, size, name, "ok", f"{cell.median:.9g}", f"{q1:.9g}", f"{q3:.9g}",
                            f"{min(cell.samples):.9g}", len(cell.samples), cell.calls,
                            "" if r is None else f"{r:.4f}", f"{size / cell.median / 1e9:.4f}"])
            else:
                w.writerow([direction, doc, size, name, cell.status] + [""] * 8)

        for (direction, doc), cells in results.items():
            for name, cell in cells.items():
                emit(direction, doc, sizes[doc], name, cell, cells["tavrik"])
        for label, direction, name, cell, size in srows:
            base = next(c for (l, d, n, c, s) in srows if l == label and d == direction and n == "tavrik")
            emit(direction, f"string: {label}", size, name, cell, base)


def write_memory_csv(path: Path, mrows):
    with path.open("w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["direction", "document", "contender", "status", "tracemalloc_peak_bytes",
                    "tracemalloc_retained_bytes", "rss_peak_increase_bytes"])
        for r in mrows:
            w.writerow([r["direction"], r["corpus"], r["contender"], r.get("status", "ok"),
                        r.get("tracemalloc") or "", r.get("retained") or "", r.get("rss") or ""])


def memory_rows(mrows) -> tuple[list[str], list[list[str]]]:
    names = list(dict.fromkeys(r["contender"] for r in mrows))
    headers = ["contender"]
    for d in (DECODE_BYTES, ENCODE_BYTES):
        headers += [f"{d}: peak (tracemalloc)", "held after the call", "RSS peak increase"]
    table = []
    for n in names:
        row = [n]
        for d in (DECODE_BYTES, ENCODE_BYTES):
            r = next(r for r in mrows if r["contender"] == n and r["direction"] == d)
            if r.get("status", "ok") != "ok":
                row += ["n/a", "n/a", "n/a"]
            else:
                row += [fmt_bytes(r["tracemalloc"]), fmt_bytes(r["retained"]), fmt_bytes(r["rss"])]
        table.append(row)
    return headers, table


def draw_chart(path: Path, results, corpora, names, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    peers = [n for n in names if n != "tavrik"]
    groups = [c.name for c in corpora] + ["geometric\nmean"]
    has_data = [any(cells["tavrik"].ok for (d, _), cells in results.items() if d == direction)
                for direction in DIRECTIONS]
    heights = [1 if h else 0.3 for h in has_data]
    fig, axes = plt.subplots(len(DIRECTIONS), 1, figsize=(16, 1 + 4.5 * sum(heights)), constrained_layout=True,
                             gridspec_kw={"height_ratios": heights})
    colors = plt.get_cmap("tab10").colors
    width = 0.8 / len(peers)
    for ax, direction in zip(axes, DIRECTIONS):
        ax.set_title(f"{direction}: peer's time ÷ tavrik's time (above 1: tavrik is faster)", loc="left")
        ax.set_xticks(range(len(groups)))
        ax.set_xticklabels(groups, rotation=20, ha="right")
        ax.set_xlim(-0.5, len(groups) - 0.5)
        ax.axvline(len(groups) - 1.5, color="grey", linestyle=":", linewidth=1)
        values = []
        for i, n in enumerate(peers):
            vals = []
            for c in corpora:
                cells = results[(direction, c.name)]
                vals.append(ratio(cells[n], cells["tavrik"]) if n in cells else None)
            vals.append(geomean_ratios(results, direction, n)[0])
            xs = [g + (i - (len(peers) - 1) / 2) * width for g in range(len(groups))]
            pts = [(x, v) for x, v in zip(xs, vals) if v is not None]
            if pts:
                # Bars grow from 1 (parity) up when tavrik is faster, down when slower.
                label = n if vals[-1] is None else f"{n} {vals[-1]:.2f}×"
                ax.bar([x for x, _ in pts], [v - 1 for _, v in pts], width, bottom=1, label=label,
                       color=colors[i % 10])
                values += [v for _, v in pts]
        if not values:
            reason = next((results[(direction, c.name)]["tavrik"].status for c in corpora
                           if not results[(direction, c.name)]["tavrik"].ok), "no data")
            ax.set_yticks([])
            ax.text(0.5, 0.5, f"tavrik: {reason} in this build, so there are no ratios to draw",
                    transform=ax.transAxes, ha="center", va="center", fontsize=14, color="grey")
            continue
        ax.set_yscale("log")
        lo, hi = min(values + [1.0]), max(values + [1.0])
        ax.set_ylim(lo / 1.6, hi * 4)  # headroom for the legend
        ax.axhline(1.0, color="black", linewidth=1)
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(FuncFormatter(lambda v, _: f"{v:g}" if f"{v:e}"[0] in "25" else ""))
        ax.grid(axis="y", which="both", alpha=0.3)
        ax.legend(ncol=len(peers), fontsize=9, loc="upper left", title="geometric mean", title_fontsize=9,
                  alignment="left")
        for g, c in enumerate(corpora):
            if not results[(direction, c.name)]["tavrik"].ok:
                ax.text(g, 1.0, "tavrik\nn/a", ha="center", va="center", fontsize=9, color="grey")
    fig.suptitle(title, fontsize=13)
    fig.savefig(path, dpi=90)
    plt.close(fig)


# ---- main --------------------------------------------------------------------


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="few rounds and short strings: a smoke run")
    ap.add_argument("--rounds", type=int, help="samples per contender (default 15, quick 3)")
    ap.add_argument("--out", type=Path, help="directory for the reports")
    ap.add_argument("--only", nargs="*", help="document names (without .json) to run")
    ap.add_argument("--clock", choices=CLOCKS, default="cpu",
                    help="cpu: the thread's CPU time (default; steady on a shared machine); wall: elapsed time")
    ap.add_argument("--probe-memory", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.probe_memory:
        print(json.dumps(probe_memory(*args.probe_memory)))
        return 0

    global clock
    clock = CLOCKS[args.clock]
    started = time.perf_counter()
    quick = args.quick
    rounds = args.rounds or (3 if quick else 15)
    plan = Plan(rounds=rounds, target=0.002 if quick else 0.01, max_calls=200, max_input_bytes=16 << 20)
    string_mib = 4 if quick else 16
    out_dir = args.out or (REPO / "bench" / "results" / ("quick" if quick else ""))
    out_dir.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20261216)

    notes: list[str] = []
    contenders = load_contenders(notes)
    names = [n for n in ORDER if n in contenders]
    if (reason := datadir.missing("bench")) is not None:
        print(f"no documents: {reason}", file=sys.stderr)
        return 1
    corpora = load_corpora(notes, args.only) + small_corpora(args.only)
    for n in notes:
        print("note:", n)
    info = machine_info()
    print("\n".join(f"{k}: {v}" for k, v in info.items()))
    print("versions: " + ", ".join(f"{n} {version_of(n)}" for n in names))
    print(f"mode: {'quick' if quick else 'full'}, {rounds} rounds per contender, {args.clock} clock\n")

    results: dict[tuple[str, str], dict[str, Cell]] = {}
    for corpus in corpora:
        for direction in DIRECTIONS:
            fns = {n: contenders[n][direction] for n in names}
            results[(direction, corpus.name)] = measure(
                fns, functools.partial(fresh_input, direction, corpus),
                lambda _, result: check(direction, result, corpus.canonical), plan, corpus.size, rng)
        print(f"  measured {corpus.name} ({time.perf_counter() - started:.0f} s)", flush=True)

    srows = bench_strings(contenders, string_mib, rounds, rng)
    print(f"  measured long strings ({time.perf_counter() - started:.0f} s)", flush=True)
    crows = bench_calls(contenders, rounds, rng)
    print(f"  measured call overhead ({time.perf_counter() - started:.0f} s)", flush=True)
    largest = max(corpora, key=lambda c: c.size)
    mrows = bench_memory(contenders, largest, notes)
    print(f"  measured memory ({time.perf_counter() - started:.0f} s)\n", flush=True)

    # Terminal report.
    for direction in DIRECTIONS:
        print(f"== {direction}: median time per call (peer's time ÷ tavrik's)")
        print(terminal_table(["document"] + names, direction_rows(results, corpora, names, direction, False)))
        print()
    for direction in (ENCODE_BYTES, DECODE_BYTES):
        print(f"== long strings, {direction}: throughput (UTF-8 bytes of the string per second, median)")
        headers, table = string_rows(srows, direction, False)
        print(terminal_table(headers, table) + "\n")
    print("== call overhead on tiny values (median time per call)")
    headers, table = call_rows(crows)
    print(terminal_table(headers, table) + "\n")
    print(f"== memory, one call on {largest.name}.json ({largest.size / (1 << 20):.1f} MiB)")
    headers, table = memory_rows(mrows)
    print(terminal_table(headers, table) + "\n")
    print("== summary: geometric mean over the documents of peer's time ÷ tavrik's")
    headers, table = summary_rows(results, names)
    print(terminal_table(headers, table) + "\n")
    status_notes = notes + notes_on_status(results)
    for n in status_notes:
        print("n/a:", n)
    elapsed = time.perf_counter() - started
    info["load average at end"] = " ".join(f"{x:.2f}" for x in os.getloadavg())

    # Files.
    write_csv(out_dir / "results.csv", results, corpora, srows)
    write_memory_csv(out_dir / "memory.csv", mrows)
    title = f"tavrik vs peers — {info['CPU']}, Python {platform.python_version()}"
    try:
        draw_chart(out_dir / "chart.png", results, corpora, names, title)
    except ImportError:
        print("note: matplotlib is not installed, no chart drawn")

    md = ["# Benchmark results", ""]
    md += [f"Produced by `make bench{' QUICK=1' if quick else ''}` in {elapsed:.0f} s.", ""]
    md += [f"- **{k}**: {v}" for k, v in info.items()]
    md += ["- **versions**: " + ", ".join(f"{n} {version_of(n)}" for n in names)]
    clock_text = ("the thread's CPU time (`time.thread_time_ns`), so that other processes on the machine "
                  "do not count" if args.clock == "cpu" else "the wall clock (`time.perf_counter_ns`)")
    md += [f"- **clock**: {clock_text}"]
    md += [f"- **method**: {rounds} samples per contender, documents and directions one after another, "
           "contenders taking turns in a fresh random order each round; each sample times one or more calls, "
           f"the same number for every contender (about {plan.target * 1e3:g} ms worth for the fastest), "
           "on fresh inputs wherever the input holds non-ASCII "
           "strings (CPython keeps a `str`'s UTF-8 form once asked for it, which would favour repeated calls "
           "on one object); results are freed "
           "after the clock stops; the cyclic GC is off while timing. Cells: median time per call ± half the "
           "interquartile range, and in brackets the peer's time divided by tavrik's (above 1: tavrik is "
           "faster). The geometric mean is taken over the documents where both have a result.", ""]
    headers, table = summary_rows(results, names)
    md += ["## Summary", "",
           "Geometric mean over the documents of each peer's median time divided by tavrik's (above 1: tavrik "
           "is faster; (k/n): only k of the n documents had a result from both).", "",
           md_table(headers, table), ""]
    md += ["![ratio of each peer's time to tavrik's](chart.png)", ""]
    calls = {
        DECODE_BYTES: "`tavrik.loadb(b)` and each peer's decoder on the document's `bytes`; "
                      "`msgspec.json.Decoder().decode` for msgspec.",
        DECODE_STR: "`tavrik.loads(s)` and each peer's decoder on the document as `str`.",
        ENCODE_BYTES: "`tavrik.dumpb`, `orjson.dumps`, `msgspec.json.Encoder().encode`, "
                      "`ssrjson.dumps_to_bytes`; the str encoders followed by `.encode()`.",
        ENCODE_STR: "`tavrik.dumps`; `json.dumps(separators=(',', ':'), ensure_ascii=False)`, "
                    "simplejson likewise, `ujson.dumps(ensure_ascii=False, escape_forward_slashes=False)`, "
                    "`rapidjson.dumps(ensure_ascii=False)`, `ssrjson.dumps`; "
                    "`orjson`/`msgspec` bytes followed by `.decode()`.",
    }
    for direction in DIRECTIONS:
        md += [f"## {direction[0].upper()}{direction[1:]}", "", calls[direction], ""]
        md += [md_table(["document"] + names, direction_rows(results, corpora, names, direction, True)), ""]
    md += ["## Long strings", "",
           "One JSON string value of the given size in UTF-8. Throughput is the string's UTF-8 size divided by "
           "the median time per call. `bytes copy` (`bytes(memoryview(b))` of the same number of bytes) is the "
           "memory-bandwidth limit; `str.encode`/`bytes.decode` are CPython's own UTF-8 codec.", ""]
    for direction in (ENCODE_BYTES, DECODE_BYTES):
        headers, table = string_rows(srows, direction, True)
        md += [f"### {direction}", "", md_table(headers, table), ""]
    headers, table = call_rows(crows)
    md += ["## Call overhead", "",
           "Tiny values, where the cost of the call itself dominates: a keyword argument should cost next to "
           "nothing.", "", md_table(headers, table), ""]
    md += [f"## Peak memory, one call on {largest.name}.json ({largest.size / (1 << 20):.1f} MiB)", "",
           "Each number comes from a fresh interpreter that prepares the input and then makes one call. "
           "`tracemalloc` sees only allocations through CPython's allocators (a library that uses `malloc` "
           "directly shows less than it uses); the peak includes the result. \"Held after the call\" is what the "
           "call left allocated: the result, plus anything attached to the input, such as the UTF-8 form that "
           "CPython keeps in a non-ASCII `str` once an encoder has asked for it. "
           "The RSS column is the rise of the process's resident-set high-water mark during the call, which "
           "sees every allocation but also reuse of memory freed earlier.", ""]
    headers, table = memory_rows(mrows)
    md += [md_table(headers, table), ""]
    if status_notes:
        md += ["## Not measured", ""] + [f"- {n}" for n in status_notes] + [""]
    (out_dir / "results.md").write_text("\n".join(md))
    print(f"wrote {out_dir.relative_to(REPO) if out_dir.is_relative_to(REPO) else out_dir}/"
          f"{{results.md,results.csv,memory.csv,chart.png}} in {elapsed:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
