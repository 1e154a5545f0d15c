"""The block scanner, checked directly against its definition by a small C++
program compiled from the sources (SIMD build and the portable scalar build)."""
import shutil
import subprocess

import pytest

from conftest import REPO

# The same on every interpreter: TAVRIK_SKIP_KERNEL_CHECKS=1 skips them (tests/conftest.py).
pytestmark = pytest.mark.kernels

FLAGS = {"simd": [], "scalar": ["-U__SSE2__"]}


@pytest.mark.parametrize("variant", FLAGS)
def test_clean_prefix_len_matches_definition(tmp_path, variant):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path / "scanner_check"
    subprocess.run(
        [compiler, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", *FLAGS[variant],
         f"-I{REPO / 'src'}", str(REPO / "tests/cpp/scanner_check.cpp"), str(REPO / "src/simd/scanner.cpp"),
         "-o", str(exe)],
        check=True,
    )
    result = subprocess.run([str(exe)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout
    assert result.stdout.startswith("ok ")
