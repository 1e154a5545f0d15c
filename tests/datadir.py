"""Where the test and benchmark data lives: the folder named by the TAVRIK_DATA
environment variable, by default ../shared/data beside the checkout (a
relative path is taken from the repository root). tools/fuzz.sh reads the same
variable with the same default.

The folder holds conformance/test_parsing/ (the parser conformance suite) and
bench/ (the benchmark documents)."""
import os
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
VARIABLE = "TAVRIK_DATA"
DEFAULT = "../shared/data"


def data_dir() -> Path:
    return (REPO / os.environ.get(VARIABLE, DEFAULT)).resolve()


def missing(sub: str) -> str | None:
    """Why `sub` of the data folder cannot be used, or None when it is there."""
    path = data_dir() / sub
    if path.is_dir():
        return None
    return (
        f"data folder {path} is missing: set {VARIABLE} to the folder that holds {sub}/ "
        f"(default {DEFAULT} from the repository root)"
    )


def require(sub: str) -> Path:
    """`sub` of the data folder, for a test module to call at import: when it is
    missing the module's tests are skipped, or with CI=true the run fails."""
    import pytest

    reason = missing(sub)
    if reason is not None:
        if os.environ.get("CI") == "true":
            pytest.fail(reason, pytrace=False)
        pytest.skip(reason, allow_module_level=True)
    return data_dir() / sub
