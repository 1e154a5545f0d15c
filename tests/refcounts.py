"""Reference-count checks that hold on every supported CPython.

What `sys.getrefcount` reports includes references that the interpreter
holds itself, and how many those are differs between versions and even
between two places in one function: 3.14 borrows references on its
evaluation stack (LOAD_FAST_BORROW) where 3.13 took new ones, and its
compiler borrows in one comprehension but not in an identical one placed
after a try/finally block, so the same expression reads one lower there.

The checks here therefore never compare a count with a fixed number. They
read every count with the same code (`counts`), and judge the change over
many calls: a reference leaked, or released once too often, on every call
moves a count by the number of calls, while the interpreter's own
references move it by one or two whatever that number is."""
import gc
import sys


def counts(objs):
    """The reference counts of `objs`, all read by this one comprehension."""
    return [sys.getrefcount(o) for o in objs]


def per_call(before, after, calls):
    """The change from the counts `before` to the counts `after`, divided
    by the number of calls made in between and rounded to a whole number:
    it is 0 unless a count moved by calls / 2 or more."""
    return [round((a - b) / calls) for b, a in zip(before, after)]


# Spare references that stood in for references released too often.
_LOST = []


def spare_references(objs, calls):
    """A list holding two references to each of `objs` for every call: kept
    alive while the calls run, it lets a reference released once (or twice)
    too often per call show as a count going down, where the object would
    otherwise be freed under the calls that still use it."""
    return list(objs) * (2 * calls)


def keep_if_lost(spare, added):
    """Keeps `spare` for the rest of the run if a count went down (an entry
    of `added` is negative): its references then stand in for the ones
    released too often, and the objects must outlive the failure report
    that shows them, and the tests after it."""
    if any(n < 0 for n in added):
        _LOST.append(spare)


def refs_added_per_call(run, objs, calls=1000, warm_up=10):
    """How many references to each of `objs` one call of `run` adds, over
    `calls` calls. The calls of the warm-up before it fill the caches that
    the first calls fill (interned names, specialized bytecode); garbage
    cycles (exceptions and their tracebacks) are collected before each
    reading, so that only references that live on are counted."""
    spare = spare_references(objs, warm_up + calls)
    for _ in range(warm_up):
        run()
    gc.collect()
    before = counts(objs)
    for _ in range(calls):
        run()
    gc.collect()
    added = per_call(before, counts(objs), calls)
    keep_if_lost(spare, added)
    return added


def reachable(*roots):
    """The objects reachable from `roots` through lists, tuples and dicts."""
    seen, todo = {}, list(roots)
    while todo:
        o = todo.pop()
        if id(o) in seen:
            continue
        seen[id(o)] = o
        if isinstance(o, (list, tuple)):
            todo.extend(o)
        elif isinstance(o, dict):
            todo.extend(o.keys())
            todo.extend(o.values())
    return list(seen.values())


def describe(objs, added):
    """The objects among `objs` whose entry in `added` is not 0, with it,
    for a failure message."""
    return f"{[(o, n) for o, n in zip(objs, added) if n]!r:.400}"


def assert_no_refs_added(run, objs, calls=1000, warm_up=10):
    """Fails unless `calls` calls of `run` leave the reference counts of
    `objs` where they were (within calls / 2, either way)."""
    added = refs_added_per_call(run, objs, calls, warm_up)
    assert not any(added), f"references added per call: {describe(objs, added)}"
