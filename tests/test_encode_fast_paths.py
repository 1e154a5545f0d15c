"""The encoder's fast paths against plain oracles on generated data: the text
of strings (escaping runs between special characters, every storage width),
of keys and of whole documents, compared with the standard library's `json`
with the encoder's escape rule applied."""
import json
import re

import pytest
from hypothesis import example, given, settings, strategies as st

from tavrik import dumpb, dumps

pytestmark = pytest.mark.filterwarnings("ignore::hypothesis.errors.HypothesisWarning")

_ESCAPE = re.compile(r'\\[bfnrtu"\\]')  # one escape, taken left to right
_SHORT = {"\\b": "\\u0008", "\\f": "\\u000c", "\\n": "\\u000a", "\\r": "\\u000d", "\\t": "\\u0009"}


def stdlib_text(value):
    """json.dumps without whitespace or ASCII escaping, its short control
    escapes turned into the six-character form that the encoder writes."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return _ESCAPE.sub(lambda m: _SHORT.get(m.group(), m.group()), text)


# Strings dense in special characters and in characters of every width, so
# that runs of plain text of every length lie between them.
special = st.sampled_from(['"', "\\", "\n", "\x00", "\x1f", "\t"])
plain_ascii = st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7F, exclude_characters='"\\'), max_size=40)
wide = st.sampled_from(["é", "\xff", "\u0100", "\u2028", "\uffff", "😀", "\U0010ffff", "\x80"])
pieces = st.lists(special | plain_ascii | wide | st.text(st.characters(exclude_categories=["Cs"]), max_size=5),
                  max_size=12)
strings = pieces.map("".join)


@settings(max_examples=1000, deadline=None)
@given(strings)
@example("a" * 15 + '"' + "b" * 40)
@example('"' * 70)
@example("é" * 33 + "\n")
def test_string_text_matches_stdlib(s):
    assert dumps(s) == stdlib_text(s)
    assert dumpb(s) == stdlib_text(s).encode()
    assert dumps({s: s}) == stdlib_text({s: s})


# Floats are left out: their layout differs from json's (1e-06 vs 1e-6) and
# has its own tests.
documents = st.recursive(
    st.none() | st.booleans() | st.integers() | strings,
    lambda c: st.lists(c, max_size=6) | st.lists(c, max_size=3).map(tuple) | st.dictionaries(strings, c, max_size=6),
    max_leaves=40,
)


@settings(max_examples=300, deadline=None)
@given(documents)
def test_document_text_matches_stdlib(value):
    text = dumps(value)
    assert text == stdlib_text(value)
    assert dumpb(value) == text.encode()
