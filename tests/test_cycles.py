"""Cycles. With check_circular (the default), a list, tuple or dict that is
met again while it is still open around the place being written, or a value
met again while the hook's replacement for it is being written, fails with
ValueError("cycle detected"): whatever the shape of the loop, where it sits
in the document, how many containers it spans and whether a hook's
replacement closes it. Python code that runs during the encoding (the hook, a
finalizer, the interpreter's own conversion of a long int) may close a loop
through containers that are open at the time; that is a cycle too. The same
shapes without a loop (a value repeated, not nested) give the standard
library's text, with the check and without it."""
import gc
import json
import re
import sys

import pytest

from tavrik import dumpb, dumps

CYCLE = "cycle detected"
SEPARATORS = (",", ":")
DEPTHS = [1, 63, 64, 65, 5000]


def assert_cycle(call):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and str(info.value) == CYCLE


def as_text(out):
    return out.decode("utf-8") if isinstance(out, bytes) else out


class Unsupported:
    """A value without a JSON form; the table's hook answers with `to`."""

    def __init__(self, to=None):
        self.to = to


class ListSub(list):
    pass


class DictSub(dict):
    pass


def Hook(answer):
    """An object hook (a function, as object_hook takes) that counts its
    calls in its `calls` and answers with answer(value)."""

    def hook(value):
        hook.calls += 1
        return answer(value)

    hook.calls = 0
    return hook


def answer_to(value):
    return value.to


def never(value):
    raise AssertionError(f"the hook was called for {value!r}")


# ---- the standard library's text at any depth ---------------------------------

_PLACEHOLDER = re.compile(r'"@(\d+)@"')


def stdlib_text(value, default=None):
    """json.dumps(value, default=default, separators=(",", ":")), taken in
    pieces so that any depth stays within the standard library's recursion
    limit (a fixed C limit on 3.12): each container is written by json.dumps
    with every container in it replaced by a placeholder string, which that
    container's own text then replaces. `default` is called once for each
    place that holds a value without a JSON form, as json.dumps calls it."""

    def resolve(v):
        while not isinstance(v, (list, tuple, dict, str, int, float, type(None))):
            v = default(v)
        return v

    def placed(v):
        v = resolve(v)
        if isinstance(v, (list, tuple, dict)):
            nodes.append(v)
            return f"@{len(nodes) - 1}@"
        return v

    nodes = [resolve(value)]
    copies = []
    i = 0
    while i < len(nodes):
        node = nodes[i]
        if isinstance(node, dict):
            copies.append({k: placed(v) for k, v in node.items()})
        elif isinstance(node, (list, tuple)):
            copies.append([placed(v) for v in node])
        else:
            copies.append(node)
        i += 1
    texts = [None] * len(nodes)
    for i in range(len(nodes) - 1, -1, -1):
        text = json.dumps(copies[i], separators=SEPARATORS)
        texts[i] = _PLACEHOLDER.sub(lambda m: texts[int(m.group(1))], text)
        copies[i] = None
        # Each container's text is used once, by its parent: dropping it
        # keeps a deep chain from holding the texts of all its levels.
        for m in _PLACEHOLDER.finditer(text):
            texts[int(m.group(1))] = None
    return texts[0]


def test_stdlib_text_is_json_dumps():
    # The oracle itself, where json.dumps reaches.
    u = Unsupported([1, {"a": (2, "x")}])
    value = {"a": [u, {"b": (u, 1.5, None, True)}], "c": [[], {}], "d": "é\n"}
    assert stdlib_text(value, answer_to) == json.dumps(value, default=answer_to, separators=SEPARATORS)


# ---- the table ----------------------------------------------------------------
#
# A loop is a chain of containers: the repeated container C, then `depth`
# containers, the last of which holds C again (directly, or an Unsupported
# value that the hook answers with C). The shape gives the kinds of the
# chain; the position, where C sits in the document. The twin is the same
# construction with the last link and C's first element both a shared
# container R: repeated, never nested.

KINDS = {"list": list, "tuple": tuple, "dict": dict, "list subclass": ListSub, "dict subclass": DictSub}
MIXED = ["list", "dict", "tuple", "dict subclass", "list subclass"]
SHAPES = ["list", "tuple", "dict", "list subclass", "dict subclass", "mixed"]


def chain_kinds(shape, count):
    """The kinds of a chain of `count` containers, outermost first; the last
    one, which the loop is closed in after it is made, is never a tuple."""
    kinds = [MIXED[i % len(MIXED)] for i in range(count)] if shape == "mixed" else [shape] * count
    if kinds[-1] == "tuple":
        kinds[-1] = "list"
    return kinds


def chain(kinds, first):
    """Containers of `kinds`, each holding the next between two scalars, the
    outermost with `first` in front; returns the outermost and the innermost,
    which has no next yet (close() puts in its link)."""

    def make(kind, front, *middle):
        if "dict" in kind:
            return KINDS[kind](zip(("i", "k", "s") if middle else ("i", "s"), (front, *middle, "s")))
        return KINDS[kind]([front, *middle, "s"])

    last = len(kinds) - 1
    end = node = make(kinds[last], first if last == 0 else last)
    for level in range(last - 1, -1, -1):
        node = make(kinds[level], first if level == 0 else level, node)
    return node, end


def close(end, link):
    if isinstance(end, dict):
        end["k"] = link
    else:
        end.insert(1, link)


def deep_sibling():
    node = [0]
    for _ in range(70):
        node = [node]
    return node


def place(position, value, twin):
    """The document that holds `value` at `position`; a twin holds it twice."""
    if position == "top":
        return value
    if position == "element":
        # After a sibling deeper than the check's first levels.
        return [value, deep_sibling(), value] if twin else [deep_sibling(), value]
    if position == "dict value":
        return {"a": value, "b": 0, "k": value} if twin else {"b": 0, "k": value}
    if position == "hook replacement":
        u = Unsupported(value)
        return [u, 1, u] if twin else [1, u]
    raise AssertionError(position)


class Row:
    """make() gives (document, the hook's answer or None, the number of hook
    calls before the cycle is found); twin(), None or (document, answer)."""

    def __init__(self, make, twin=None):
        self.make = make
        self.twin = twin


def loop_row(shape, position, closed_by, depth):
    def build(twin):
        if shape == "hooked value":
            # The repeated one is a value whose replacement is being written:
            # the hook must not be called for it a second time.
            head = Unsupported()
            r = [1]
            c, end = chain(chain_kinds("mixed", depth), r if twin else 0)
            close(end, r if twin else head)
            head.to = c
        else:
            r = KINDS[chain_kinds(shape, 1)[0]]({"r": 1} if "dict" in shape else [1])
            head, end = chain(chain_kinds(shape, depth + 1), r if twin else 0)
            target = r if twin else head
            close(end, Unsupported(target) if closed_by == "hook" else target)
        return place(position, head, twin)

    def make():
        calls = (position == "hook replacement") + (closed_by == "hook") + (shape == "hooked value")
        return build(False), answer_to if calls else None, calls

    return Row(make, lambda: (build(True), answer_to))


# ---- loops that a hook makes by emptying an open container ---------------------


def emptied_row(open_kind, mid_kind, up, refill, give):
    """The hook empties a container that is `up` levels above the value
    (1: it holds the value), optionally refills it with a number, and
    answers with it, in a list or as it is."""

    def make():
        node = Unsupported()
        for kind in [mid_kind] * (up - 1) + [open_kind]:
            node = {"k": node} if kind == "dict" else KINDS[kind]([node])
        outer = node

        def answer(value):
            outer.clear()
            if refill:
                outer.update(a=1) if isinstance(outer, dict) else outer.append(1)
            return [outer] if give == "in a list" else outer

        return outer, answer, 1

    return Row(make)


# ---- loops that a finalizer makes -----------------------------------------------


class Finalized:
    def __init__(self, on_del):
        self.on_del = on_del

    def __del__(self):
        self.on_del()


def finalizer_row(inner_kind, how, up):
    """The hook runs a finalizer that makes the container beside the value
    (`up` levels below the outermost) hold the outermost, in the place that
    is written next; the hook answers with a string."""

    def make():
        inner = {"u": Unsupported(), "x": "x"} if inner_kind == "dict" else [Unsupported(), "x"]
        outer = inner
        for _ in range(up - 1):
            outer = [outer]

        def link():
            inner["x" if isinstance(inner, dict) else 1] = outer

        if how == "dropped by the hook":
            keep = [Finalized(link)]

            def answer(value):
                keep.clear()
                return "r"
        else:
            # Garbage in a reference cycle, freed when the hook collects. Should
            # the collector run before, the loop is there from the start.
            trash = Finalized(link)
            trash.self = trash
            del trash

            def answer(value):
                gc.collect()
                return "r"

        return outer, answer, 1

    return Row(make)


def table():
    rows = []
    for shape in SHAPES + ["hooked value"]:
        for position in ["top", "element", "dict value", "hook replacement"]:
            if shape == "hooked value" and position == "hook replacement":
                continue  # the hook's answer is not given to the hook again
            for closed_by in ["reference", "hook"]:
                if shape == "hooked value" and closed_by == "hook":
                    continue
                for depth in DEPTHS:
                    rows.append(pytest.param(loop_row(shape, position, closed_by, depth),
                                             id=f"{shape}-{position}-by {closed_by}-{depth}"))
    for open_kind, mid_kind, refill, give, ups in [
        ("list", "list", False, "in a list", [1, 63, 64, 65]),
        ("list", "list", False, "as it is", [1, 63, 64, 65]),
        ("list", "list", True, "in a list", [1, 63, 64, 65]),
        ("list", "tuple", False, "in a list", [2, 63, 64, 65]),
        ("dict", "dict", False, "in a list", [1, 63, 64, 65]),
        ("dict", "dict", True, "in a list", [1, 63, 64, 65]),
        ("dict", "list", False, "as it is", [2, 63, 64, 65]),
    ]:
        for up in ups:
            name = f"hook empties open {open_kind} over {mid_kind}s{', refills it' if refill else ''}, {give}-{up}"
            rows.append(pytest.param(emptied_row(open_kind, mid_kind, up, refill, give), id=name))
    for inner_kind in ["list", "dict"]:
        for how in ["dropped by the hook", "collected in the hook"]:
            for up in [1, 63, 64, 65]:
                rows.append(pytest.param(finalizer_row(inner_kind, how, up),
                                         id=f"finalizer {how} links {inner_kind} to the open top-{up}"))
    return rows


@pytest.mark.parametrize("row", table())
def test_cycles(row):
    for dump in (dumps, dumpb):
        for with_idle_hook in (False, True):
            doc, answer, calls = row.make()
            if answer is None and not with_idle_hook:
                assert_cycle(lambda: dump(doc))
                continue
            hook = Hook(answer or never)
            assert_cycle(lambda: dump(doc, object_hook=hook))
            assert hook.calls == calls
            if answer is not None:
                break  # the hook makes the loop: no run with an idle one
    if row.twin is None:
        return
    doc, answer = row.twin()
    expected_hook = Hook(answer)
    expected = stdlib_text(doc, expected_hook)
    for dump in (dumps, dumpb):
        for check_circular in (True, False):
            hook = Hook(answer)
            out = dump(doc, object_hook=hook, check_circular=check_circular)
            assert type(out) is (bytes if dump is dumpb else str)
            assert as_text(out) == expected
            assert hook.calls == expected_hook.calls


def test_shared_references_are_not_cycles():
    x = [1]
    for check_circular in (True, False):
        assert dumps([x, x, [x]], check_circular=check_circular) == "[[1],[1],[[1]]]"
        assert dumpb([x, x, [x]], check_circular=check_circular) == b"[[1],[1],[[1]]]"


# ---- a finalizer of a replacement that the encoder releases ---------------------


@pytest.mark.parametrize("dump", [dumps, dumpb], ids=["dumps", "dumpb"])
def test_finalizer_of_a_released_replacement(dump):
    # The hook's answer is held by the encoder alone: its finalizer runs when
    # the encoder lets it go, which may be before the next element is read or
    # only after the call. It makes the open list hold the outermost list.
    calls = []
    state = {"in call": False, "ran in call": None}
    inner = [Unsupported(), "x"]
    outer = [inner]

    class Released(list):
        def __del__(self):
            state["ran in call"] = state["in call"]
            inner[1] = outer

    def hook(value):
        calls.append(value)
        return Released([1])

    state["in call"] = True
    try:
        out = dump(outer, object_hook=hook)
    except ValueError as e:
        state["in call"] = False
        assert state["ran in call"] is True and type(e) is ValueError and str(e) == CYCLE
    else:
        state["in call"] = False
        assert state["ran in call"] is False and as_text(out) == '[[[1],"x"]]'
    assert len(calls) == 1


# ---- a cycle made by the interpreter's conversion of a long int -----------------

BIG = None


@pytest.fixture
def pylong_conversion():
    """The interpreter converts an int of more than a few thousand digits to
    decimal with Python code, _pylong.int_to_decimal_string: patched here to
    run a callback first. The digit limit is lifted; both are restored."""
    global BIG
    _pylong = pytest.importorskip("_pylong")
    saved_limit = sys.get_int_max_str_digits()
    original = _pylong.int_to_decimal_string
    callbacks = []

    def converting(v):
        for callback in callbacks:
            callback()
        return original(v)

    sys.set_int_max_str_digits(0)
    _pylong.int_to_decimal_string = converting
    try:
        BIG = 10**9500
        probe = []
        callbacks.append(lambda: probe.append(1))
        text = str(BIG)
        callbacks.clear()
        if not probe:
            pytest.skip("this interpreter converts long ints without _pylong.int_to_decimal_string")
        assert len(text) == 9501
        yield callbacks
    finally:
        _pylong.int_to_decimal_string = original
        sys.set_int_max_str_digits(saved_limit)


@pytest.mark.parametrize("hooked", [False, True], ids=["no hook", "idle hook"])
@pytest.mark.parametrize("dump", [dumps, dumpb], ids=["dumps", "dumpb"])
@pytest.mark.parametrize("depth", [1, 63, 64, 65])
@pytest.mark.parametrize("where", ["list element", "dict value", "dict key"])
def test_cycle_made_while_a_long_int_is_converted(pylong_conversion, where, depth, dump, hooked):
    # The first conversion makes the container that holds the int hold the
    # outermost list, in the place written next; later ones (had the loop
    # gone unnoticed) break the loop, so that the call ends.
    if where == "list element":
        inner = [BIG, "x"]
    elif where == "dict value":
        inner = {"n": BIG, "x": "x"}
    else:
        inner = {BIG: 1, "x": "x"}
    outer = inner
    for _ in range(depth - 1):
        outer = [outer]
    slot = 1 if isinstance(inner, list) else "x"
    conversions = []

    def convert():
        conversions.append(1)
        inner[slot] = outer if len(conversions) == 1 else "y"

    pylong_conversion.append(convert)
    if hooked:
        hook = Hook(never)
        assert_cycle(lambda: dump(outer, object_hook=hook))
        assert hook.calls == 0
    else:
        assert_cycle(lambda: dump(outer))
    assert len(conversions) >= 1, "the encoder did not convert the int through the interpreter"


# ---- deep loops on a small machine stack ---------------------------------------

SMALL_STACK = """
import threading
from tavrik import dumps, dumpb

class U:
    pass

def loop(kind, depth):
    top = node = [] if kind == "list" else {}
    for i in range(depth):
        child = [i] if kind == "list" else {"i": i}
        if kind == "list":
            node.append(child)
        else:
            node["k"] = child
        node = child
    return top, node

results = []
# Kept until the main thread ends: the interpreter's own release of a deep
# chain (of dicts, on 3.13) recurses, deeper than the small stack holds.
keep = []

def run():
    for kind in ("list", "dict"):
        top, end = loop(kind, 5000)
        keep.append(top)
        if kind == "list":
            end.append(top)
        else:
            end["k"] = top
        for dump in (dumps, dumpb):
            try:
                dump(top)
                results.append("no error")
            except ValueError as e:
                results.append(str(e))
        # Through the hook, and its acyclic twin.
        top, end = loop(kind, 5000)
        keep.append(top)
        u = U()
        if kind == "list":
            end.append(u)
        else:
            end["k"] = u
        try:
            dumps(top, object_hook=lambda o: top)
            results.append("no error")
        except ValueError as e:
            results.append(str(e))
        results.append(len(dumps(top, object_hook=lambda o: [1])) > 5000)

threading.stack_size(256 * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(results)
"""


def test_deep_loops_need_no_deep_machine_stack(subprocess_python):
    # The encoder keeps its own stack: 5000 levels fit in a thread whose
    # machine stack would not hold 5000 frames of a recursive walk.
    result = subprocess_python(SMALL_STACK)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == repr([CYCLE, CYCLE, CYCLE, True] * 2)
