"""A short workload over every entry point, for memcheck and LeakSanitizer:
each success and failure case of tests/test_leaks.py a few times, deep
nesting, re-entrant hooks and a few threads.

    python tools/leak_workload.py [repeats]
"""
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import test_leaks  # noqa: E402  (the table of cases)
import tavrik  # noqa: E402


def run_case(param, repeats):
    func, args, kwargs, exc = param.values
    for _ in range(repeats):
        try:
            func(*args, **kwargs)
        except exc or ():
            pass


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for param in test_leaks.CASES:
        run_case(param, repeats)
    deep = 2000
    for _ in range(repeats):
        tavrik.loads(tavrik.dumps([[[{"a": [1, "x"]}]]] * 10 + ["[" * deep + "]" * deep]))
        tavrik.loads("[" * deep + "]" * deep)
        tavrik.Fragment(b"[" * deep + b"]" * deep)
        for bad in ("[" * deep, '[{"a":' * deep + "x"):
            try:
                tavrik.loads(bad)
            except ValueError:
                pass
    reenter = lambda d: tavrik.loads(tavrik.dumps(d))
    threads = [
        threading.Thread(target=lambda: [tavrik.loads('[{"a": {"b": [1, 2]}}]', object_hook=reenter)
                                         for _ in range(50 * repeats)])
        for _ in range(3)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"workload done: {len(test_leaks.CASES)} cases x {repeats}")


if __name__ == "__main__":
    main()
