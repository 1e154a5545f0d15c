"""The installed type stubs: precise enough for mypy --strict, and true to the module.

The stubs ship as the stub-only package `tavrik-stubs` beside the extension
module; these tests run the type checkers against the installed copy, the way a
user's project sees it.
"""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# Uses the whole API with the declared parameter and return types. Both checkers
# must accept it without a single diagnostic.
GOOD_USE = '''\
from typing import Any, assert_type

import tavrik


def encode_unknown(value: Any) -> Any:
    return str(value)


def decode_object(obj: dict[str, Any]) -> Any:
    return obj


text = tavrik.dumps({"a": [1, 2.5, None]}, object_hook=encode_unknown, check_circular=False)
assert_type(text, str)
data = tavrik.dumpb(value=[True], object_hook=None, check_circular=True)
assert_type(data, bytes)
assert_type(tavrik.dumps(1), str)
assert_type(tavrik.dumpb(lambda: 0, object_hook=lambda o: repr(o)), bytes)

decoded: Any = tavrik.loads(text, object_hook=decode_object, depth_limit=64)
decoded = tavrik.loads(data)
decoded = tavrik.loadb(data, depth_limit=None)
decoded = tavrik.loadb(json="[1]", object_hook=lambda d: d.get("k"))

fragment = tavrik.Fragment(b"[1,2]")
assert_type(fragment, tavrik.Fragment)
fragment = tavrik.Fragment(bytes=b"x", validate=False, depth_limit=None)
fragment = tavrik.Fragment(b"[[1]]", validate=True, depth_limit=3)
assert_type(tavrik.dumps([fragment]), str)

names: list[str] = tavrik.__all__
'''

# One wrong use per line, with the mypy error code it must draw. The checkers
# must flag every one of these lines.
BAD_USES = [
    ("x1: bytes = tavrik.dumps(1)", "assignment"),
    ("x2: str = tavrik.dumpb(1)", "assignment"),
    ("tavrik.dumps(1, 2)", "call-arg"),
    ("tavrik.dumps(1, indent=2)", "call-arg"),
    ("tavrik.dumps(1, check_circular=None)", "arg-type"),
    ("tavrik.dumpb(1, object_hook=1)", "arg-type"),
    ("tavrik.dumps(1, object_hook=lambda a, b: a)", "arg-type"),
    ("tavrik.loads(bytearray(b'1'))", "arg-type"),
    ("tavrik.loadb(1)", "arg-type"),
    ("tavrik.loads('1', depth_limit=1.5)", "arg-type"),
    ("tavrik.loads('1', 8)", "call-arg"),
    ("tavrik.loads('1', object_hook=lambda d: d.nonexistent)", "attr-defined"),
    ("tavrik.Fragment('1')", "arg-type"),
    ("tavrik.Fragment(b'1', validate=None)", "arg-type"),
    ("tavrik.Fragment(b'1', False)", "call-arg"),
    ("class Sub(tavrik.Fragment): pass", "misc"),
    ("tavrik.encode(1)", "attr-defined"),
]

BAD_PRELUDE = "import tavrik\n\n"
BAD_FIRST_LINE = BAD_PRELUDE.count("\n") + 1


def write(tmp_path: Path, name: str, text: str) -> Path:
    path = tmp_path / name
    path.write_text(text)
    return path


def run_mypy(tmp_path: Path, source: Path) -> subprocess.CompletedProcess[str]:
    pytest.importorskip("mypy")
    # No configuration file and no cache outside tmp_path: only the installed
    # stubs decide the outcome.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--config-file=", "--hide-error-context",
         "--no-error-summary", "--show-error-codes", "--cache-dir", str(tmp_path / ".mypy_cache"), str(source)],
        cwd=tmp_path, capture_output=True, text=True,
    )


def run_pyright(tmp_path: Path, source: Path) -> subprocess.CompletedProcess[str]:
    pytest.importorskip("pyright")
    if shutil.which("node") is None:
        pytest.skip("pyright needs a Node.js runtime on the PATH")
    write(tmp_path, "pyrightconfig.json", '{"typeCheckingMode": "strict"}')
    env = dict(os.environ, PYRIGHT_PYTHON_FORCE_VERSION="", PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    return subprocess.run(
        [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, str(source)],
        cwd=tmp_path, capture_output=True, text=True, env=env,
    )


def flagged_lines(output: str, source: Path) -> dict[int, str]:
    """Maps each line of `source` that drew an error to the text of its diagnostics."""
    found: dict[int, str] = {}
    # mypy names the file as given (relative to its working directory),
    # pyright by its absolute path.
    prefixes = (str(source) + ":", source.name + ":")
    for line in output.splitlines():
        line = line.strip()
        prefix = next((p for p in prefixes if line.startswith(p)), None)
        if prefix and " error" in line:
            number = int(line[len(prefix):].split(":", 1)[0])
            found[number] = found.get(number, "") + line
    return found


def test_mypy_strict_accepts_whole_api(tmp_path):
    source = write(tmp_path, "good.py", GOOD_USE)
    result = run_mypy(tmp_path, source)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_rejects_wrong_calls(tmp_path):
    source = write(tmp_path, "bad.py", BAD_PRELUDE + "\n".join(code for code, _ in BAD_USES) + "\n")
    result = run_mypy(tmp_path, source)
    assert result.returncode == 1, result.stdout + result.stderr
    flagged = flagged_lines(result.stdout, source)
    missed = []
    for offset, (code, error_code) in enumerate(BAD_USES):
        text = flagged.get(BAD_FIRST_LINE + offset, "")
        if f"[{error_code}]" not in text:
            missed.append(f"{code!r}: expected [{error_code}], got {text or 'nothing'}")
    assert not missed, "\n".join(missed) + "\n" + result.stdout


def test_mypy_finds_the_installed_stubs(tmp_path):
    # A stub that mypy could not find would make every use of the module Any
    # (or an import error): reveal the inferred type to be sure it comes from
    # the stubs.
    source = write(tmp_path, "reveal.py", "import tavrik\nreveal_type(tavrik.loads)\n")
    result = run_mypy(tmp_path, source)
    assert "depth_limit: int | None =" in result.stdout, result.stdout + result.stderr


def test_pyright_strict_accepts_whole_api(tmp_path):
    source = write(tmp_path, "good.py", GOOD_USE)
    result = run_pyright(tmp_path, source)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 errors" in result.stdout


def test_pyright_rejects_wrong_calls(tmp_path):
    source = write(tmp_path, "bad.py", BAD_PRELUDE + "\n".join(code for code, _ in BAD_USES) + "\n")
    result = run_pyright(tmp_path, source)
    flagged = flagged_lines(result.stdout, source)
    missed = [code for offset, (code, _) in enumerate(BAD_USES) if BAD_FIRST_LINE + offset not in flagged]
    assert not missed, f"pyright accepted {missed}\n{result.stdout}"


def test_stubs_match_runtime(tmp_path):
    # stubtest imports the compiled module and compares every name, parameter
    # kind, name and default, and __all__ with the installed stubs (run away
    # from the checkout, whose tavrik-stubs/ folder must not stand in for them).
    pytest.importorskip("mypy")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(write(tmp_path, "mypy.ini", "[mypy]\n")),
         "tavrik"],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
