import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import kernels

REPO = kernels.REPO


def run_python(code: str, timeout: float = 300) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter, so that a crash fails one test only."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def subprocess_python():
    return run_python


@pytest.fixture(scope="session")
def build_kernel(tmp_path_factory):
    """build_kernel(check, variant): the executable of the C++ kernel check
    tests/cpp/<check>.cpp in that variant, built once per session (tests/kernels.py)."""
    return kernels.KernelBuilds(tmp_path_factory)


@pytest.fixture(params=list(kernels.VARIANTS))
def kernel_variant(request):
    """Runs a kernel check once per build variant: SIMD (with the AVX2 twins),
    SSE2 alone, scalar, sanitized."""
    return request.param


def pytest_collection_modifyitems(config, items):
    """With TAVRIK_SKIP_KERNEL_CHECKS set (to anything but 0), skips the tests
    marked `kernels`: they compile the pure C++ kernels alone with the system
    compiler, so their outcome is the same on every interpreter and build of
    the extension, and CI runs them once (make test-kernels) instead of in
    every leg. Unset, as for `make test`, everything runs."""
    if os.environ.get("TAVRIK_SKIP_KERNEL_CHECKS", "0") in ("", "0"):
        return
    skip = pytest.mark.skip(
        reason="TAVRIK_SKIP_KERNEL_CHECKS is set: the C++ kernel checks run once, by make test-kernels")
    for item in items:
        if item.get_closest_marker("kernels") is not None:
            item.add_marker(skip)


def pytest_sessionstart(session):
    """make test-wheel runs the suite in a fresh venv that has the wheel
    installed, and names that venv in TAVRIK_INSTALLED_IN: the run stops
    unless the module under test is the one installed there."""
    venv = os.environ.get("TAVRIK_INSTALLED_IN")
    if not venv:
        return
    import tavrik

    where = Path(tavrik.__file__).resolve()
    if not where.is_relative_to(Path(venv).resolve()):
        pytest.exit(f"tavrik was imported from {where}, not from the venv {venv}", returncode=3)
