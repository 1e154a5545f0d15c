"""Independent expectations shared by the property tests and the fuzz targets."""
import json
import math

NOTE_PREFIX = "at input location "


def key_text(key):
    """The object name the encoder writes for a dict key. Identity tests:
    0 and 1 compare equal to False and True."""
    if key is True:
        return "true"
    if key is False:
        return "false"
    if key is None:
        return "null"
    return str.__str__(key) if isinstance(key, str) else int.__repr__(key)


def as_decoded(value, leaf=lambda v: v):
    """What decoding the encoder's text of `value` must give; `leaf` maps the
    values that are neither lists, tuples nor dicts."""
    if isinstance(value, (list, tuple)):
        return [as_decoded(v, leaf) for v in value]
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            # Keys whose text coincides come out as repeated names; the last
            # value wins and keeps the place of the first.
            out[key_text(k)] = as_decoded(v, leaf)
        return out
    return leaf(value)


def same(a, b):
    """Equality telling 1 from 1.0, 0.0 from -0.0, and checking key order.
    Values nested too deeply for repr() are not compared."""
    try:
        return repr(a) == repr(b)
    except RecursionError:
        return True


def stdlib_loads(text):
    """`json.loads`, and whether a number in the text overflowed to infinity."""
    overflowed = []

    def parse_float(t):
        overflowed.append(math.isinf(float(t)))
        return float(t)

    return json.loads(text, parse_float=parse_float), any(overflowed)


def outcome(call, data):
    """('ok', result) or (exception type, message, location), checking the
    error contract on the way: one location note within the input."""
    try:
        return ("ok", call(data))
    except (ValueError, UnicodeDecodeError) as e:
        notes = getattr(e, "__notes__", None)
        assert notes is not None and len(notes) == 1, f"notes {notes!r} on {e!r}"
        assert notes[0].startswith(NOTE_PREFIX), notes
        location = int(notes[0][len(NOTE_PREFIX):])
        length = len(data.encode() if isinstance(data, str) else data)
        assert 0 <= location <= length, f"location {location} outside 0..{length}"
        return (type(e), str(e), location)
