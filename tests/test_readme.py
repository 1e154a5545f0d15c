"""The examples in README.md are run as doctests, one per ```python block."""

import doctest
import re
from pathlib import Path

import pytest

import tavrik

README = Path(__file__).resolve().parents[1] / "README.md"

BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
# Examples that need the decoder: loads/loadb, and a Fragment made from a bytes
# literal with validation on.
DECODES = re.compile(r"\bload[sb]\(|\bFragment\(b(?![^\n]*validate=False)")


def example_blocks():
    text = README.read_text(encoding="utf-8")
    for match in BLOCK.finditer(text):
        body = match.group(1)
        if ">>>" in body:
            line = text.count("\n", 0, match.start()) + 2
            yield pytest.param(body, line, id=f"README.md:{line}")


def decoder_pending():
    """Whether this build still lacks the decoder (it raises NotImplementedError)."""
    try:
        tavrik.loads("0")
    except NotImplementedError:
        return True
    except Exception:
        pass
    return False


def test_readme_has_examples():
    assert len(list(example_blocks())) >= 10


@pytest.mark.parametrize(("body", "line"), list(example_blocks()))
def test_readme_example(body, line):
    if DECODES.search(body) and decoder_pending():
        pytest.skip("decoding example; this build's decoder is not implemented yet")
    # Each block runs in a fresh namespace that has tavrik imported, like a
    # reader who typed the first example.
    test = doctest.DocTestParser().get_doctest(body, {"tavrik": tavrik}, f"README.md:{line}", str(README), line - 1)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    output = []
    runner.run(test, out=output.append)
    assert runner.failures == 0, "".join(output)
