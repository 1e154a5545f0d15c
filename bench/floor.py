"""The decoding floor: how close tavrik's decoder comes to the cost of the
interpreter calls it cannot avoid.

    python bench/floor.py [--quick] [--out DIR]

For every document of the data folder's bench/ directory, the document is
decoded once with the stdlib and turned into a flat build program, which the
small extension bench/floor_replay.cpp (compiled here against this
interpreter) replays: it makes the same objects through the same interpreter
calls as the decoder (a new str for every string and key, ints, floats, lists
at their final size, dicts filled in document order) without reading any
JSON. The replay's CPU time is the floor; tavrik.loadb's time over it is what
parsing, validation and the decoder's own bookkeeping cost. Samples alternate
between the two, with the cyclic garbage collector off and results kept alive
until the sample is taken (as bench/run.py does). Writes floor.csv to OUT
(bench/results/, or bench/results/quick/ with --quick).
"""
from __future__ import annotations

import argparse
import csv
import gc
import importlib.util
import json
import os
import statistics
import struct
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import tavrik

REPO = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("TAVRIK_DATA", REPO.parent / "shared" / "data")) / "bench"


def load_replayer():
    """Compiles floor_replay.cpp into build/floor/ (once per source change)."""
    out = REPO / "build" / "floor"
    out.mkdir(parents=True, exist_ok=True)
    source = REPO / "bench" / "floor_replay.cpp"
    target = out / ("floor_replay" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["c++", "-std=c++20", "-O2", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
                        str(source), "-o", str(target)], check=True)
    loader_info = importlib.util.spec_from_file_location("floor_replay", target)
    module = importlib.util.module_from_spec(loader_info)
    loader_info.loader.exec_module(module)
    return module


def build_program(value) -> bytes:
    """The build program of a decoded document: its values in post-order."""
    out = bytearray()

    def text(op, s):
        data = s.encode()
        out.extend(op + struct.pack("<I", len(data)) + data)

    def string(s):
        if s.isascii() or len(s.encode()) <= 2:
            text(b"a" if s.isascii() and len(s) > 1 else b"s", s)
            return
        # Other strs are made at their width and filled by the decoder.
        widest = max(map(ord, s))
        width, codec = (1, "latin-1") if widest < 0x100 else (2, "utf-16-le") if widest < 0x10000 else (4, "utf-32-le")
        out.extend(b"w" + struct.pack("<IBI", len(s), width, widest) + s.encode(codec))

    def walk(v):
        if v is None:
            out.extend(b"n")
        elif v is True:
            out.extend(b"t")
        elif v is False:
            out.extend(b"f")
        elif isinstance(v, int):
            if -(2**63) <= v < 0:
                out.extend(b"i" + struct.pack("<q", v))
            elif 0 <= v < 2**64:
                out.extend(b"u" + struct.pack("<Q", v))
            else:
                text(b"b", str(v))
        elif isinstance(v, float):
            out.extend(b"d" + struct.pack("<d", v))
        elif isinstance(v, str):
            string(v)
        elif isinstance(v, list):
            for item in v:
                walk(item)
            out.extend(b"l" + struct.pack("<I", len(v)))
        else:
            for k, item in v.items():
                string(k)
                walk(item)
            out.extend(b"o" + struct.pack("<I", len(v)))

    walk(value)
    return bytes(out)


def cpu_seconds(call, arg):
    start = time.thread_time()
    result = call(arg)
    elapsed = time.thread_time() - start
    del result  # released after the sample
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    out_dir = args.out or REPO / "bench" / "results" / ("quick" if args.quick else "")
    rounds = 5 if args.quick else 30
    replayer = load_replayer()
    rows = []
    print(f"{'document':<22} {'floor ms':>10} {'loadb ms':>10} {'loadb/floor':>12}")
    for path in sorted(DATA.glob("*.json")):
        data = path.read_bytes()
        expected = json.loads(data)
        program = build_program(expected)
        if replayer.replay(program) != expected or tavrik.loadb(data) != expected:
            print(f"{path.stem:<22} n/a (results differ)")
            continue
        floor, loadb = [], []
        gc.disable()
        try:
            for _ in range(rounds):
                floor.append(cpu_seconds(replayer.replay, program))
                loadb.append(cpu_seconds(tavrik.loadb, data))
        finally:
            gc.enable()
        f, t = statistics.median(floor) * 1e3, statistics.median(loadb) * 1e3
        rows.append({"document": path.stem, "floor_ms": f"{f:.3f}", "loadb_ms": f"{t:.3f}", "ratio": f"{t / f:.2f}"})
        print(f"{path.stem:<22} {f:>10.3f} {t:>10.3f} {t / f:>12.2f}")
    out_dir.mkdir(parents=True, exist_ok=True)
    with open(out_dir / "floor.csv", "w", newline="") as fh:
        writer = csv.DictWriter(fh, fieldnames=["document", "floor_ms", "loadb_ms", "ratio"])
        writer.writeheader()
        writer.writerows(rows)


if __name__ == "__main__":
    sys.exit(main())
