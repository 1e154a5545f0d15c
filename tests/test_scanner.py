"""clean_prefix_len, the scanner behind escaping, checked against its
definition by a small C++ program compiled from the sources in every kernel
build variant (tests/kernels.py)."""
import pytest

from kernels import run_self_check

# The same on every interpreter: TAVRIK_SKIP_KERNEL_CHECKS=1 skips them (tests/conftest.py).
pytestmark = pytest.mark.kernels


def test_clean_prefix_len_matches_definition(build_kernel, kernel_variant):
    run_self_check(build_kernel("scanner_check", kernel_variant))
