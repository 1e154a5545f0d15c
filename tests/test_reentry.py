"""Python code that the module calls (object hooks, __index__) may
call the module again, without end: at any recursion limit that must end in
RecursionError, as the stdlib's json does, never in a crash of the machine
stack. Each case runs in a fresh interpreter, so that a crash fails it alone."""
import pytest

# name: (setup, the call that recurses)
CASES = {
    "dumps hook": ("def h(o): return tavrik.dumps(object(), object_hook=h)",
                   "tavrik.dumps(object(), object_hook=h)"),
    "dumpb hook": ("def h(o): return tavrik.dumpb([object()], object_hook=h)",
                   "tavrik.dumpb([object()], object_hook=h)"),
    "loads hook": ("def h(d): return tavrik.loads('{\"a\":1}', object_hook=h)",
                   "tavrik.loads('{\"a\":1}', object_hook=h)"),
    "loadb hook": ("def h(d): return tavrik.loadb(b'[{\"a\":{}}]', object_hook=h)",
                   "tavrik.loadb(b'[{\"a\":{}}]', object_hook=h)"),
    "encode and decode in turn": (
        "def enc(o): return tavrik.loads('{}', object_hook=dec)\n"
        "def dec(d): return tavrik.dumps(object(), object_hook=enc)",
        "tavrik.dumps(object(), object_hook=enc)"),
    "Fragment through __index__": (
        "class Limit:\n"
        "    def __index__(self): return 5 if tavrik.Fragment(b'1', depth_limit=Limit()) else 0",
        "tavrik.Fragment(b'1', depth_limit=Limit())"),
    "loads through __index__": (
        "class Limit:\n"
        "    def __index__(self): return 5 + len(tavrik.loads('[]', depth_limit=Limit()))",
        "tavrik.loads('[]', depth_limit=Limit())"),
}

PROGRAM = """
import sys, tavrik
sys.setrecursionlimit({limit})
{setup}
try:
    {call}
except RecursionError:
    pass
else:
    raise SystemExit("no RecursionError")
# The interpreter and the module are whole afterwards.
assert tavrik.loads(tavrik.dumps({{"a": [1, 2.5]}})) == {{"a": [1, 2.5]}}
print("ok")
"""


@pytest.mark.parametrize("limit", [1000, 100000])
@pytest.mark.parametrize("case", list(CASES))
def test_endless_reentry_ends_in_recursion_error(subprocess_python, case, limit):
    setup, call = CASES[case]
    result = subprocess_python(PROGRAM.format(limit=limit, setup=setup, call=call))
    assert result.returncode == 0 and result.stdout.strip() == "ok", (result.returncode, result.stderr[-2000:])


def test_reentry_of_moderate_depth_still_works(subprocess_python):
    # The guard charges a call of the module more than one level on some
    # interpreters; a hook that calls the module a hundred levels deep is
    # still well within the default limit's reach.
    result = subprocess_python("""
        import tavrik
        class Box:
            def __init__(self, n): self.n = n
        def hook(o):
            return "end" if o.n == 0 else tavrik.loads(tavrik.dumps(Box(o.n - 1), object_hook=hook))
        print(tavrik.dumps(Box(100), object_hook=hook))
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == '"end"'
