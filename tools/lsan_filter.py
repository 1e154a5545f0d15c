"""Reads sanitizer (or, with --valgrind, memcheck) logs and fails on any
report that concerns tavrik.

  python tools/lsan_filter.py LOGFILE...
  python tools/lsan_filter.py --valgrind LOGFILE

AddressSanitizer errors fail unconditionally. LeakSanitizer reports list every
block left unreachable at exit; the interpreter leaves many of its own behind,
so a leak counts only when its allocation stack passes through tavrik's code
(a frame in the extension module or in its sources).
"""
import re
import sys
from pathlib import Path

OURS = re.compile(r"tavrik\.cpython|/src/(module|ser|de|buffer|simd|fragment)/")
LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of (\d+) byte", re.M)
VALGRIND_LOST = re.compile(r"^==\d+== [\d,]+ (\([^)]*\) )?bytes in [\d,]+ blocks are definitely lost", re.M)


def leak_blocks(text, header=LEAK_HEADER):
    """The leak records of one report: header line plus its stack frames."""
    starts = [m.start() for m in header.finditer(text)] + [len(text)]
    blocks = [text[a:b] for a, b in zip(starts, starts[1:])]
    if header is VALGRIND_LOST:
        return [re.split(r"\n==\d+== \n", b)[0] for b in blocks]
    return [b.split("\n\n")[0] for b in blocks]


def main(paths, valgrind=False):
    failed = False
    ours = interpreter = 0
    for path in paths:
        p = Path(path)
        if not p.is_file():
            continue
        text = p.read_text(errors="replace")
        errors = [line for line in text.splitlines() if "ERROR: AddressSanitizer" in line]
        if errors:
            print(f"== {p}: AddressSanitizer error\n{text}")
            failed = True
            continue
        for block in leak_blocks(text, VALGRIND_LOST if valgrind else LEAK_HEADER):
            if OURS.search(block):
                ours += 1
                print(f"== {p}: leak through tavrik\n{block}\n")
                failed = True
            else:
                interpreter += 1
    print(f"sanitizer logs: {len(paths)} file(s); leaks through tavrik: {ours}; "
          f"interpreter-only leak records ignored: {interpreter}")
    return 1 if failed else 0


if __name__ == "__main__":
    argv = sys.argv[1:]
    valgrind = "--valgrind" in argv
    sys.exit(main([a for a in argv if a != "--valgrind" and "*" not in a], valgrind))
