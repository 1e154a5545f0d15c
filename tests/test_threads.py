"""Re-entry and threads: Python code called in the middle of a call (hooks,
finalizers) may call the module again, other threads may run it while a hook
has released the interpreter lock, and hooks may change the containers being
written. Every call keeps its own state, so all of it gives correct results."""
import json
import sys
import threading
import time

import pytest

from tavrik import Fragment, dumpb, dumps, loadb, loads


class Foo:
    def __init__(self, n=0):
        self.n = n


@pytest.fixture
def fast_switching():
    """Makes the interpreter hand the lock between threads as often as it can."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


# ---- re-entry from hooks ---------------------------------------------------


def reentrant_encode_hook(o):
    inner = [o.n, {"n": str(o.n), "f": 0.5}]
    try:
        loads('[1, {"a": tru')
    except ValueError:
        pass
    try:
        dumps([set()])
    except ValueError:
        pass
    return {
        "dumped": dumps(inner),
        "loaded": loads(dumpb(inner)),
        "fragment": Fragment(dumpb(inner)),
        "nested": loadb(dumps(inner), object_hook=lambda d: sorted(d)),
    }


def test_encode_hook_reenters_every_entry_point():
    value = {"a": [Foo(1), (Foo(2), {"b": Foo(3)})], "c": Foo(4)}
    text = dumps(value, object_hook=reentrant_encode_hook)

    def expected(n):
        inner = [n, {"n": str(n), "f": 0.5}]
        return {"dumped": json.dumps(inner, separators=(",", ":")), "loaded": inner,
                "fragment": inner, "nested": [n, ["f", "n"]]}

    assert json.loads(text) == {"a": [expected(1), [expected(2), {"b": expected(3)}]], "c": expected(4)}
    assert dumpb(value, object_hook=reentrant_encode_hook) == text.encode()


def test_decode_hook_reenters_every_entry_point():
    def hook(d):
        try:
            Fragment(b"[1,]")
        except ValueError:
            pass
        return {
            "text": dumps(d, object_hook=lambda o: "unsupported"),
            "again": loads(dumpb(d)),
            "fragment": Fragment(dumpb(d)),
        }

    result = loads('{"a": [1, {"b": 2}], "c": {}}', object_hook=hook)
    expected = {
        "a": [1, {"text": '{"b":2}', "again": {"b": 2}, "fragment": {"b": 2}}],
        "c": {"text": "{}", "again": {}, "fragment": {}},
    }
    assert result["again"] == expected
    assert loads(result["text"]) == expected
    assert loads(dumps(result["fragment"])) == expected


def test_hook_chain_many_levels_deep():
    """Each hook call encodes a value that again needs the hook."""

    def hook(o):
        return [o.n, loads(dumps(Foo(o.n - 1), object_hook=hook))] if o.n else "end"

    value = json.loads(dumps(Foo(100), object_hook=hook))
    for n in range(100, 0, -1):
        assert value[0] == n
        value = value[1]
    assert value == "end"


def test_reentrant_failure_passes_through_outer_call():
    def hook(o):
        return loads("[1, x]")

    with pytest.raises(ValueError) as info:
        dumps([1, {"a": Foo()}], object_hook=hook)
    assert str(info.value) == "expected a JSON value" and info.value.__notes__ == ["at input location 4"]
    with pytest.raises(KeyError) as info:
        loads('[{"a": {}}]', object_hook=lambda d: dumps(Foo(), object_hook=lambda o: {}["k"]))
    assert info.value.__notes__ == ["at input location 9"]


class Reenters:
    """Calls the module from its finalizer, which runs when the module releases it."""

    calls = []

    def __del__(self):
        Reenters.calls.append((dumps({"x": [1, 2]}), loads("[3, {}]"), Fragment(b"4") is not None))


def test_finalizers_reenter_while_a_call_releases_objects():
    Reenters.calls.clear()
    # The encoder releases the hook's result after writing it.
    assert dumps([Foo(), Foo()], object_hook=lambda o: [Reenters() and 7]) == "[[7],[7]]"
    # The decoder releases the partly built list when the document turns out bad.
    with pytest.raises(ValueError):
        loads('[{}, {}, x]', object_hook=lambda d: Reenters())
    # ... and the hook's argument when the hook replaces it.
    assert loads('[{"a": 1}]', object_hook=lambda d: d.setdefault("r", Reenters()) and None) == [None]
    assert Reenters.calls == [('{"x":[1,2]}', [3, {}], True)] * 5


# ---- hooks that change what is being written --------------------------------


def test_hook_drops_the_last_outside_reference_to_the_open_containers():
    outer = [[Foo(), "a", ["b"]], "c"]

    def hook(o):
        outer.clear()  # the open inner list is now held by the encoder alone
        return "hooked"

    assert dumps(outer, object_hook=hook) == '[["hooked","a",["b"]]]'


def test_hook_drops_the_value_it_was_given():
    box = [Foo(5)]

    def hook(o):
        box.clear()
        return o.n

    assert dumps(box, object_hook=hook) == "[5]"


def test_hook_replaces_elements_not_yet_written():
    items = [Foo(), "old", {"k": "old"}]

    def hook(o):
        items[1] = ["new"]
        items[2]["k"] = "new"  # same key, same size: allowed
        return 0

    assert dumps(items, object_hook=hook) == '[0,["new"],{"k":"new"}]'


def test_hook_clears_the_dict_being_written():
    d = {"a": [Foo(), 2], "b": 3}

    def hook(o):
        d.clear()
        return 1

    with pytest.raises((RuntimeError, ValueError)) as info:
        dumps(d, object_hook=hook)
    assert str(info.value) == "dictionary changed size during iteration"


# Python code that runs in the middle of writing without being a hook: str()
# of a type for an error message. (An int beyond 64 bits is written from its
# value: a subclass's __str__ is never called, so it cannot change what is
# being written.)


class ClearingInt(int):
    target = None

    def __str__(self):
        ClearingInt.target.clear()
        return "7"


@pytest.mark.parametrize("first", [True, False])
def test_large_int_key_str_is_not_called(first):
    d = {} if first else {"a": 1}
    d[ClearingInt(2**70)] = [1]
    d["z"] = [[1, 2, 3]]
    ClearingInt.target = d
    prefix = "" if first else '"a":1,'
    assert dumps(d) == "{" + prefix + '"1180591620717411303424":[1],"z":[[1,2,3]]}'
    assert len(d) == 3 - first


def test_large_int_str_is_not_called():
    inner = [ClearingInt(2**70), "y"]
    outer = [inner, ["x" * 10]]
    ClearingInt.target = outer
    assert dumps(outer) == '[[1180591620717411303424,"y"],["xxxxxxxxxx"]]'
    assert len(outer) == 2


def test_type_str_clears_the_containers_being_written():
    class Meta(type):
        def __str__(cls):
            holder.clear()
            return "<evil>"

    class Bad(metaclass=Meta):
        pass

    for holder, hook in (([[{"k": [Bad()]}]], None), ([{"k": Bad()}], lambda o: o)):
        with pytest.raises(ValueError) as info:
            dumps(holder, object_hook=hook)
        assert str(info.value) == "cannot serialize type as JSON: <evil>"


# ---- threads -----------------------------------------------------------------


SHARED = {
    "list": [1, 2.5, "three", None, True, [{"x": "y" * 50}] * 3],
    "nested": {"k%d" % i: [i, str(i), float(i) / 7] for i in range(50)},
    "big": 10**40,
}


def yielding_hook(o):
    time.sleep(0)  # releases the lock mid-call, letting other threads run the module
    return [o.n, dumps({"n": o.n})]


def run_threads(worker, count=4):
    errors = []

    def guarded(i):
        try:
            worker(i)
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_threads_encode_and_decode_shared_data(fast_switching):
    text = dumps(SHARED)
    assert loads(text) == SHARED
    with_hooks = [Foo(i) for i in range(20)]
    hooked_text = dumps(with_hooks, object_hook=yielding_hook)

    def worker(i):
        for _ in range(150):
            assert dumps(SHARED) == text
            assert dumpb(SHARED) == text.encode()
            assert loads(text) == SHARED
            assert loadb(text.encode(), object_hook=lambda d: d) == SHARED
            assert dumps([Fragment(text.encode())]) == "[" + text + "]"
            assert dumps(with_hooks, object_hook=yielding_hook) == hooked_text
            with pytest.raises(ValueError):
                loads(text[:-1])

    run_threads(worker)


def test_threads_change_data_that_others_are_writing(fast_switching):
    """Writers see the shared containers change between elements: every result
    is either complete JSON or a clean dict-guard error, never a crash."""
    shared_list = [Foo(i) for i in range(30)]
    shared_dict = {i: Foo(i) for i in range(30)}
    stop = threading.Event()
    outcomes = {"ok": 0, "guard": 0}

    def mutator():
        n = 0
        while not stop.is_set():
            n += 1
            shared_list.append(Foo(n))
            del shared_list[: len(shared_list) // 2]
            shared_dict[n % 40] = Foo(n)
            shared_dict.pop((n * 7) % 40, None)
            time.sleep(0)

    def worker(i):
        for _ in range(200):
            try:
                text = dumps({"l": shared_list, "d": shared_dict}, object_hook=yielding_hook)
            except (RuntimeError, ValueError) as e:
                assert str(e) in ("dictionary changed size during iteration",
                                  "dictionary keys changed during iteration")
                outcomes["guard"] += 1
            else:
                value = loads(text)
                assert set(value) == {"l", "d"}
                outcomes["ok"] += 1

    m = threading.Thread(target=mutator)
    m.start()
    try:
        run_threads(worker)
    finally:
        stop.set()
        m.join()
    assert outcomes["ok"] + outcomes["guard"] == 800, outcomes


def test_threads_race_on_first_import(subprocess_python):
    result = subprocess_python(
        """
        import sys, threading
        sys.setswitchinterval(1e-6)
        barrier = threading.Barrier(8)
        modules = []

        def worker():
            barrier.wait()
            import tavrik
            modules.append((tavrik, tavrik.Fragment, tavrik.dumps(tavrik.Fragment(b"[1]"))))

        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len(modules) == 8 and len(set(map(repr, modules))) == 1, modules
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
