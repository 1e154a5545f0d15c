"""Fuzz targets for tavrik, driven by atheris (libFuzzer).

    python fuzz/fuzz_tavrik.py TARGET [libFuzzer options] [corpus dirs]

TARGET is one of:
  decode    -- loadb/loads on arbitrary bytes: no crash; a failure is a
               ValueError or UnicodeDecodeError with one "at input location N"
               note, 0 <= N <= len(input); Fragment validation agrees with
               loadb on acceptance, message and location; a success decodes
               like the stdlib json and survives an encode/decode round trip.
  fragment  -- Fragment with a depth limit taken from the input, and the
               emission of fragments (validated or not) through dumps/dumpb.
  encode    -- dumps/dumpb of decoded values and of values built from the
               input (floats from raw bit patterns, ints of any size, keys of
               every supported type, hooks): the text decodes back to the value.
  strings   -- the string kernels alone: the input as the body of one JSON
               string (escapes, any UTF-8, stray bytes) decoded like the stdlib
               json does, in both decoders, with the validation agreeing; and
               str values of every width (from the input's code points, lone
               surrogates included) encoded to the stdlib's text.
  numbers   -- the number kernels alone: number texts built from the input
               decoded exactly like float()/int() do (or refused alike), and
               floats from raw bit patterns written as repr()'s shortest digits.

Any violated invariant raises AssertionError, which atheris reports as a crash
and saves as an artifact; tools/fuzz.sh runs the targets.
"""
import json
import math
import struct
import sys
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from oracles import as_decoded, float_text, outcome, same, stdlib_loads  # noqa: E402

with atheris.instrument_imports():
    import tavrik
    from tavrik import Fragment, dumpb, dumps, loadb, loads

def digit_limit(result):
    """Whether a failure is the interpreter's int() digit limit, which only
    building mode can meet."""
    return result[0] is ValueError and result[1].startswith("Exceeds the limit")


def assert_agree(built, checked, data):
    """loadb and Fragment agree on a failure."""
    assert checked[0] != "ok", (data, built)
    if built[0] is UnicodeDecodeError:
        # Malformed UTF-8 inside a string: the two sinks word it differently.
        assert checked[0] is UnicodeDecodeError and checked[2] == built[2], (data, built, checked)
    else:
        assert checked == built, (data, built, checked)


def check_round_trip(value):
    text = dumps(value)
    assert dumpb(value) == text.encode()
    back = loads(text)
    assert same(back, value), (value, text, back)
    assert same(loadb(text.encode()), value)


def target_decode(data):
    built = outcome(loadb, data)
    checked = outcome(lambda d: Fragment(d) and None, data)
    if built[0] == "ok":
        assert checked == ("ok", None), checked
        value = built[1]
        try:
            expected, _ = stdlib_loads(data.decode("utf-8"))
        except (ValueError, RecursionError):
            expected = value  # deeper than the stdlib can go, or its digit limit
        assert same(expected, value), (data, expected, value)
        check_round_trip(value)
    elif not digit_limit(built):
        assert_agree(built, checked, data)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return
    from_text = outcome(loads, text)
    if built[0] == "ok":
        assert same(from_text[1], built[1])
    else:
        assert from_text == built, (data, from_text, built)


def target_fragment(data):
    if not data:
        return
    limit, body = data[0] % 16 or None, data[1:]
    built = outcome(lambda d: loadb(d, depth_limit=limit), body)
    checked = outcome(lambda d: Fragment(d, depth_limit=limit), body)
    if checked[0] == "ok":
        assert built[0] == "ok" or digit_limit(built), (body, built)
        f = checked[1]
        assert dumpb([f, {"k": f}]) == b"[" + body + b',{"k":' + body + b"}]"
        if built[0] == "ok":
            assert same(loads(dumps(f)), built[1])
    elif not digit_limit(built):
        assert_agree(built, checked, body)
    # Unvalidated contents are emitted as they are; only dumps needs UTF-8.
    raw = Fragment(body, validate=False)
    assert dumpb(raw) == body
    try:
        text = dumps([raw])
    except UnicodeDecodeError:
        try:
            body.decode("utf-8")
        except UnicodeDecodeError:
            return
        raise
    assert text.encode() == b"[" + body + b"]"


class Opaque:
    def __init__(self, n):
        self.n = n


def build_value(fdp, depth=0):
    """A JSON-compatible graph (plus Opaque leaves for the hook) chosen by the input."""
    kind = fdp.ConsumeIntInRange(0, 11 if depth < 6 else 7)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.ConsumeBool()
    if kind == 2:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 40))
    if kind == 3:
        bits = struct.unpack("<d", fdp.ConsumeBytes(8).ljust(8, b"\0"))[0]
        return bits if math.isfinite(bits) else 0.5
    if kind == 4:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 40))
    if kind == 5:
        return fdp.ConsumeFloat() if fdp.ConsumeBool() else fdp.ConsumeRegularFloat()
    if kind == 6:
        return Opaque(fdp.ConsumeIntInRange(0, 1000))
    if kind == 7:
        return fdp.ConsumeBytes(4).decode("latin-1")
    if kind in (8, 9):
        items = [build_value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 5))]
        return tuple(items) if kind == 9 else items
    d = {}
    for _ in range(fdp.ConsumeIntInRange(0, 5)):
        key_kind = fdp.ConsumeIntInRange(0, 3)
        key = (fdp.ConsumeUnicodeNoSurrogates(8), fdp.ConsumeInt(9), fdp.ConsumeBool(), None)[key_kind]
        d[key] = build_value(fdp, depth + 1)
    return d


def expected_leaf(value):
    if isinstance(value, Opaque):
        return {"opaque": value.n}
    if isinstance(value, float) and not math.isfinite(value):
        raise OverflowError  # the encoder must refuse it; see target_encode
    return value


def target_encode(data):
    # Decoded values must encode to text that decodes to the same value.
    try:
        decoded = loadb(data)
    except (ValueError, UnicodeDecodeError):
        pass
    else:
        check_round_trip(decoded)
    fdp = atheris.FuzzedDataProvider(data)
    value = build_value(fdp)
    hook = lambda o: {"opaque": o.n}
    try:
        expected = as_decoded(value, expected_leaf)
    except OverflowError:
        try:
            dumps(value, object_hook=hook)
        except ValueError as e:
            assert str(e) == "non-finite floating point number", e
            return
        raise AssertionError("non-finite float written")
    text = dumps(value, object_hook=hook)
    assert dumpb(value, object_hook=hook, check_circular=False) == text.encode()
    # Without a hook, containers are opened in place: the same text, unless
    # a value needs the hook.
    try:
        plain = dumpb(value)
    except ValueError as e:
        assert str(e).startswith("cannot serialize type as JSON"), e
    else:
        assert plain == text.encode(), (value, text)
    assert same(loads(text), expected), (value, text)
    assert same(json.loads(text), expected), (value, text)
    if len(text) >= 256 and not text.isascii():
        # Repeated past 64 KiB, a text that is not ASCII moves into the str
        # of dumps in pieces while it is written (from texts of some length
        # only, so that few copies are needed and the target stays fast).
        many = [value] * (65536 // len(text) + 2)
        many_text = "[" + ",".join([text] * len(many)) + "]"
        assert dumps(many, object_hook=hook) == many_text, value
        # As the first of three entries, the text is taken for a third of the
        # document: the str made from that estimate is too big and is given
        # back.
        wrapped = {"many": many, "a": 1, "b": 2}
        assert dumps(wrapped, object_hook=hook) == '{"many":' + many_text + ',"a":1,"b":2}', value


def escaped(text):
    r"""The encoder's text of a str, built character by character: '"' and
    '\' escaped with a backslash, characters below U+0020 as \u00xx, every
    other character as it is."""
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch < " ":
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def has_lone_surrogate(value):
    """Whether any str in the decoded value (keys included) holds a surrogate;
    iterative, since the value can be nested deeper than the stdlib goes."""
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            if any("\ud800" <= ch <= "\udfff" for ch in item):
                return True
        elif isinstance(item, dict):
            stack.extend(item)
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
    return False


# A plain run long enough that the decoder copies the rest of a string as it
# scans it.
LONG_PREFIX = b"plain text 0123456789 " * (64 * 1024 // 22 + 1)


def target_strings(data):
    # Decoding: the bytes as the body of one string, as a value and as a key;
    # for one input in four, also after a long plain run.
    docs = [b'"' + data + b'"', b'{"' + data + b'":0}']
    if data[:1] and data[0] % 4 == 0:
        docs.append(b'"' + LONG_PREFIX + data + b'"')
    for doc in docs:
        built = outcome(loadb, doc)
        checked = outcome(lambda d: Fragment(d) and None, doc)
        # A quote in the body ends the string early, so the rest of the
        # input is parsed as JSON too: numbers, constants, nesting.
        try:
            expected, beyond_json = stdlib_loads(doc.decode("utf-8"))
        except ValueError:  # UnicodeDecodeError included
            expected, beyond_json = None, False
        except RecursionError:
            # Nested deeper than the stdlib goes: checked by the round trip.
            expected, beyond_json = (built[1] if built[0] == "ok" else None), False
            if built[0] == "ok":
                check_round_trip(built[1])
        if built[0] == "ok":
            assert checked == ("ok", None), (doc, checked)
            assert same(built[1], expected), (doc, built, expected)
        else:
            # Refused: so must the stdlib, unless it read what JSON does not
            # have (NaN, Infinity, a number beyond the double range) or made a
            # lone surrogate.
            assert expected is None or beyond_json or has_lone_surrogate(expected), (doc, built)
            assert_agree(built, checked, doc)
    # Encoding: a str of the width the input's code points need; a lone
    # surrogate gives the interpreter's own UnicodeEncodeError.
    fdp = atheris.FuzzedDataProvider(data)
    limit = (0x7F, 0xFF, 0xFFFF, 0x10FFFF)[fdp.ConsumeIntInRange(0, 3)]
    text = "".join(chr(fdp.ConsumeIntInRange(0, limit)) for _ in range(fdp.ConsumeIntInRange(0, 300)))
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        for func in (dumps, dumpb):
            try:
                func({"k": [text]})
            except UnicodeEncodeError as got:
                assert (got.start, got.end, got.reason) == (e.start, e.end, e.reason), (got, e)
            else:
                raise AssertionError("lone surrogate written")
        return
    expected = escaped(text)
    assert dumps(text) == expected, (text, dumps(text), expected)
    assert dumpb({text: text}) == ("{" + expected + ":" + expected + "}").encode()


def target_numbers(data):
    fdp = atheris.FuzzedDataProvider(data)
    # Decoding: a number text of the grammar's parts, sometimes malformed.
    parts = [
        "-" if fdp.ConsumeBool() else "",
        # now and then a stray character of the grammar's alphabet
        "".join(fdp.PickValueInList(list("+-.eE0 x")) for _ in range(fdp.ConsumeIntInRange(0, 3)))
        if fdp.ConsumeIntInRange(0, 15) == 0 else "",
        str(fdp.ConsumeIntInRange(0, 10**fdp.ConsumeIntInRange(0, 25))),
        "." + str(fdp.ConsumeIntInRange(0, 10**fdp.ConsumeIntInRange(0, 25))).zfill(fdp.ConsumeIntInRange(0, 30))
        if fdp.ConsumeBool() else "",
        ("eE"[fdp.ConsumeIntInRange(0, 1)] + ("", "+", "-")[fdp.ConsumeIntInRange(0, 2)]
         + str(fdp.ConsumeIntInRange(0, 400))) if fdp.ConsumeBool() else "",
    ]
    text = "".join(parts)
    # Alone, and inside a run of numbers, which the decoder reads in a loop
    # of its own.
    for doc, wrap in ((text, lambda v: v), (f"[0,{text}, {text},1]", lambda v: [0, v, v, 1])):
        got = outcome(loadb, doc.encode())
        try:
            expected, overflowed = stdlib_loads(text)
        except ValueError:
            assert got[0] != "ok", (doc, got)
        else:
            if overflowed:
                assert got[:2] == (ValueError, "invalid number"), (doc, got)
            elif got[0] != "ok":
                assert digit_limit(got), (doc, got)
            else:
                assert same(got[1], wrap(expected)), (doc, got, expected)
    # Encoding: the shortest digits of any finite double.
    value = struct.unpack("<d", fdp.ConsumeBytes(8).ljust(8, b"\0"))[0]
    if math.isfinite(value):
        assert dumps(value) == float_text(value), (value, dumps(value))
        pair = f"[{float_text(value)},{float_text(-value)}]"
        assert dumpb([value, -value]) == pair.encode()
        # A short sequence of numbers inside a container takes a path of its own.
        assert dumpb({"k": (value, -value)}) == f'{{"k":{pair}}}'.encode()


TARGETS = {
    "decode": target_decode,
    "fragment": target_fragment,
    "encode": target_encode,
    "strings": target_strings,
    "numbers": target_numbers,
}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in TARGETS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(TARGETS)}}} [libFuzzer options] [corpus]")
    target = TARGETS[sys.argv.pop(1)]
    sys.setrecursionlimit(100_000)  # for repr() and the stdlib json of deep inputs
    atheris.Setup(sys.argv, target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
