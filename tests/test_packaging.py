"""Distribution: the sdist and the wheel that `python -m build` makes, and
`pip install` of a read-only source tree.

`python -m build` makes the sdist from the tree and then the wheel from that
sdist alone, so a file missing from the sdist breaks the wheel build. Each
artifact is built once per test session (module-scoped fixtures): building
compiles the extension and, in an isolated environment, fetches the build
requirements from the package index.
"""

import email
import os
import re
import stat
import subprocess
import sys
import tarfile
import venv
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.slow

ROOT = Path(__file__).resolve().parents[1]

# Files that a build from the sdist needs, and the stubs and license that must
# reach users.
SDIST_REQUIRED = [
    "pyproject.toml",
    "CMakeLists.txt",
    "README.md",
    "LICENSE",
    "tavrik-stubs/__init__.pyi",
    "PKG-INFO",
]
# Nothing from a developer's checkout that is not source.
SDIST_FORBIDDEN_PARTS = {".venv", "build", "dist", "__pycache__", ".pytest_cache", ".hypothesis", ".git"}


def run(args, cwd=None, log=None):
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if log is not None:
        log.write_text(result.stdout + result.stderr)
    assert result.returncode == 0, f"{args} failed:\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    return result


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    pytest.importorskip("build")
    out = tmp_path_factory.mktemp("dist")
    run([sys.executable, "-m", "build", "--outdir", str(out), str(ROOT)], log=out.parent / "build.log")
    sdists = list(out.glob("tavrik-*.tar.gz"))
    wheels = list(out.glob("tavrik-*.whl"))
    assert len(sdists) == 1 and len(wheels) == 1, sorted(p.name for p in out.iterdir())
    return sdists[0], wheels[0]


@pytest.fixture(scope="module")
def sdist_names(dist):
    with tarfile.open(dist[0]) as tar:
        names = tar.getnames()
    top = dist[0].name.removesuffix(".tar.gz")
    assert all(n == top or n.startswith(top + "/") for n in names), names
    return {n[len(top) + 1:] for n in names if n != top}


@pytest.fixture(scope="module")
def wheel_names(dist):
    with zipfile.ZipFile(dist[1]) as whl:
        return set(whl.namelist())


@pytest.fixture(scope="module")
def installed_python(dist, tmp_path_factory):
    """The interpreter of a fresh virtual environment with the built wheel installed."""
    env = tmp_path_factory.mktemp("venv")
    venv.create(env, with_pip=True)
    python = env / "bin" / "python"
    run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", str(dist[1])])
    return python


def test_sdist_holds_sources_and_project_files(sdist_names):
    sources = sorted(
        p.relative_to(ROOT).as_posix() for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp", ".h")
    )
    assert sources, "no sources found under src/"
    missing = [p for p in SDIST_REQUIRED + sources if p not in sdist_names]
    assert not missing, f"missing from the sdist: {missing}"


def test_sdist_holds_every_tracked_file(sdist_names):
    # All that the repository holds, the benchmark results included, less the
    # CI entry point.
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True, text=True)
    if listed.returncode != 0:
        pytest.skip("not a git checkout")
    tracked = {n for n in listed.stdout.split("\0") if n and not n.startswith(".ci/") and (ROOT / n).exists()}
    assert "bench/results/results.md" in tracked
    missing = sorted(tracked - sdist_names)
    assert not missing, f"missing from the sdist: {missing}"


def test_sdist_holds_no_build_leftovers(sdist_names):
    leftovers = sorted(
        n for n in sdist_names
        if SDIST_FORBIDDEN_PARTS & {part.split("-")[0] if part.startswith(".venv") else part for part in n.split("/")}
        or n.endswith((".so", ".o", ".pyc"))
    )
    assert not leftovers, leftovers


def test_wheel_holds_module_stubs_and_license(wheel_names):
    modules = [n for n in wheel_names if n.startswith("tavrik.") and n.endswith(".so")]
    assert len(modules) == 1, sorted(wheel_names)
    assert "tavrik-stubs/__init__.pyi" in wheel_names
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in wheel_names), sorted(wheel_names)


def test_wheel_metadata(dist):
    with zipfile.ZipFile(dist[1]) as whl:
        (name,) = [n for n in whl.namelist() if n.endswith(".dist-info/METADATA")]
        meta = email.message_from_bytes(whl.read(name))
    assert meta["Name"] == "tavrik"
    assert meta["Version"] == "0.1.0"
    assert meta["License-Expression"] == "MIT"
    assert meta["Requires-Python"] == ">=3.12"
    assert meta["Author"] == "tavrik developers"
    assert meta["Maintainer"] == "tavrik developers"
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().startswith("# tavrik")
    assert not meta.get_all("Requires-Dist"), "tavrik has no runtime dependencies"


# Link and image targets in Markdown: inline, reference definitions, HTML.
LINK_TARGETS = re.compile(r"\]\(\s*<?([^)\s>]+)|^\s*\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)|(?:src|href)\s*=\s*[\"']([^\"']+)",
                          re.MULTILINE)


def test_readme_links_resolve_outside_the_repository(dist):
    # The package index shows the README from the metadata alone: a relative
    # link or image (a file of the repository, or an anchor, which the index
    # does not make) would be broken there. The code blocks hold no links.
    with zipfile.ZipFile(dist[1]) as whl:
        (name,) = [n for n in whl.namelist() if n.endswith(".dist-info/METADATA")]
        readme = email.message_from_bytes(whl.read(name)).get_payload()
    text = re.sub(r"^```.*?^```", "", readme, flags=re.MULTILINE | re.DOTALL)
    targets = [next(g for g in m.groups() if g) for m in LINK_TARGETS.finditer(text)]
    assert targets, "the README links to nothing: the pattern is wrong"
    relative = [t for t in targets if not t.startswith("https://")]
    assert not relative, relative


def test_installed_wheel_imports_and_encodes(installed_python):
    script = (
        "import tavrik, sys\n"
        "assert tavrik.__file__.startswith(sys.prefix), tavrik.__file__\n"
        "print(tavrik.dumps({'a': [1, 2.5, 'x'], 'b': None}))\n"
        "print(tavrik.dumpb([True, 'é']))\n"
        "print(tavrik.__all__)\n"
    )
    # Run outside the checkout, so that nothing but the installed copy can be imported.
    out = run([str(installed_python), "-c", script], cwd=installed_python.parents[1]).stdout.splitlines()
    assert out == [
        '{"a":[1,2.5,"x"],"b":null}',
        "b'[true,\"\\xc3\\xa9\"]'",
        "['loads', 'loadb', 'dumps', 'dumpb', 'Fragment']",
    ]


def test_installed_wheel_ships_the_stubs(installed_python):
    script = (
        "from importlib.metadata import files\n"
        "print(sorted(str(f) for f in files('tavrik') if 'stubs' in str(f)))\n"
    )
    out = run([str(installed_python), "-c", script]).stdout.strip()
    assert out == "['tavrik-stubs/__init__.pyi']"


def tree_state(tree):
    """Every path under `tree` (folders too, whose times change when an entry
    is added or removed) with its size and modification time."""
    return {p.relative_to(tree).as_posix(): (p.lstat().st_size, p.lstat().st_mtime_ns) for p in tree.rglob("*")}


def test_install_from_a_read_only_tree_writes_nothing_into_it(dist, tmp_path):
    # The sdist's files without their write bits: writes into them fail for a
    # normal user, as on a read-only mount. Root writes all the same, so the
    # tree is also compared before and after the install.
    with tarfile.open(dist[0]) as tar:
        tar.extractall(tmp_path, filter="data")
    tree = tmp_path / dist[0].name.removesuffix(".tar.gz")
    paths = [tree, *tree.rglob("*")]
    for p in paths:
        p.chmod(p.stat().st_mode & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH))
    before = tree_state(tree)
    target = tmp_path / "target"
    try:
        run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-deps",
             "--target", str(target), str(tree)], cwd=tmp_path, log=tmp_path / "install.log")
        assert tree_state(tree) == before
    finally:
        for p in paths:
            p.chmod(p.stat().st_mode | stat.S_IWUSR)
    script = "import tavrik; print(tavrik.__file__); print(tavrik.dumps([1.5, 'x']))"
    env = dict(os.environ, PYTHONPATH=str(target))
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    where, dumped = out.stdout.splitlines()
    assert Path(where).parent == target and dumped == '[1.5,"x"]'
