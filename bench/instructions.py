"""Instructions per call of tavrik's encoder and decoder, counted by callgrind.

Each count comes from a run of its own under valgrind: the interpreter builds
fresh inputs (a json.loads per copy, so that no earlier call can have left
state in them), and callgrind counts only inside the entry point itself
(--toggle-collect), with PYTHONHASHSEED=0. The counts are deterministic for a
given build and interpreter, so two builds compare exactly: run this with
each and compare the tables (--json writes one for --compare).

    python bench/instructions.py [--python PY] [--json OUT] [--compare OLD.json] [--no-check]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPORA = ROOT.parent / "shared" / "data" / "bench"
DIRECTIONS = ("dumpb", "dumps")

# The bench's own small documents (bench/run.py): a web-API record, and 20.
SMALL = """
SMALL_RECORD = {"id": 12345, "name": "Ada Lovelace", "email": "ada@example.com", "active": True, "score": 98.5}
def small(name):
    if name == "small-record":
        return SMALL_RECORD
    return [dict(SMALL_RECORD, id=SMALL_RECORD["id"] + i, name=f"user {i}") for i in range(20)]
"""

CHILD = SMALL + """
import json, sys, tavrik
name, fn, copies = sys.argv[1], sys.argv[2], int(sys.argv[3])
if name.startswith("small"):
    raw = json.dumps(small(name)).encode()
else:
    raw = open(sys.argv[4], "rb").read()
f = getattr(tavrik, fn)
if sys.argv[5] == "no-check":
    f = lambda value, f=f: f(value, check_circular=False)
docs = [json.loads(raw) for _ in range(copies)] if fn.startswith("dump") else [raw] * copies
list(map(f, docs))
"""


def documents() -> list[tuple[str, int]]:
    """(name, copies) of every document measured."""
    docs = [(p.stem, 4) for p in sorted(CORPORA.glob("*.json"))]
    return docs + [("small-record", 2000), ("small-records-20", 500)]


def count(python: str, name: str, fn: str, copies: int, check: bool) -> float:
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        cmd = [
            "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
            f"--toggle-collect=tavrik::(anonymous namespace)::{fn}_entry*",
            python, "-c", CHILD, name, fn, str(copies), str(CORPORA / f"{name}.json"),
            "check" if check else "no-check",
        ]
        env = dict(os.environ, PYTHONHASHSEED="0")
        run = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
        for line in run.stderr.splitlines():
            if "Collected :" in line:
                return int(line.split()[-1]) / copies
    raise RuntimeError(f"no count for {name} {fn}: {run.stderr[-2000:]}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--json", type=Path, help="write the counts here")
    parser.add_argument("--compare", type=Path, help="counts of another build, shown beside")
    parser.add_argument("--only", nargs="*", help="document names")
    parser.add_argument("--no-check", action="store_true", help="encode with check_circular=False")
    args = parser.parse_args()
    jobs = [(name, fn, copies) for name, copies in documents() for fn in DIRECTIONS
            if not args.only or name in args.only]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        counts = dict(zip(((n, f) for n, f, _ in jobs), pool.map(lambda j: count(args.python, *j, not args.no_check), jobs)))
    old = json.loads(args.compare.read_text()) if args.compare else {}
    print("| document | direction | instructions per call |" + (" before | ratio |" if old else ""))
    print("|---|---|--:|" + ("--:|--:|" if old else ""))
    for (name, fn), n in counts.items():
        row = f"| {name} | {fn} | {n:,.0f} |"
        if (before := old.get(f"{name} {fn}")):
            row += f" {before:,.0f} | {n / before:.3f} |"
        print(row)
    if args.json:
        args.json.write_text(json.dumps({f"{k[0]} {k[1]}": v for k, v in counts.items()}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
