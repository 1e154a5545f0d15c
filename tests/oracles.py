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


# Scalars compared by type and value; anything else that is not a list, tuple
# or dict is compared by its repr().
_SCALARS = (type(None), bool, int, str)


def same(a, b):
    """Whether repr(a) == repr(b), without repr's recursion: tells 1 from 1.0
    and True, 0.0 from -0.0 (all NaNs are alike, as their repr is), a list from
    a tuple, and checks the order and types of dict keys. The walk keeps its
    own stack, so values of any depth are compared."""
    stack = [(a, b)]
    seen = set()  # container pairs already queued: shared parts and cycles
    while stack:
        x, y = stack.pop()
        if x is y:
            continue
        kind = _container_kind(x)
        if kind is not None:
            if _container_kind(y) is not kind or len(x) != len(y):
                return False
            if (id(x), id(y)) in seen:
                continue
            seen.add((id(x), id(y)))
            if kind is dict:
                for (kx, vx), (ky, vy) in zip(x.items(), y.items()):
                    stack.append((vx, vy))
                    stack.append((kx, ky))
            else:
                stack.extend(zip(x, y))
        elif _container_kind(y) is not None:
            return False
        elif type(x) is float and type(y) is float:
            if not (x == y and math.copysign(1.0, x) == math.copysign(1.0, y) or x != x and y != y):
                return False
        elif type(x) in _SCALARS and type(y) in _SCALARS:
            if type(x) is not type(y) or x != y:
                return False
        elif repr(x) != repr(y):
            return False
    return True


_KINDS = {list: list, tuple: tuple, dict: dict}


def _container_kind(value):
    """list, tuple or dict when repr() would show `value` as one, else None."""
    kind = _KINDS.get(type(value))
    if kind is not None:
        return kind
    for kind in (list, tuple, dict):
        if isinstance(value, kind) and type(value).__repr__ is kind.__repr__:
            return kind
    return None


def stdlib_loads(text):
    """`json.loads`, and whether the text held what JSON does not have: a
    number that overflowed to infinity, or NaN, Infinity or -Infinity."""
    beyond_json = []

    def parse_float(t):
        beyond_json.append(math.isinf(float(t)))
        return float(t)

    def parse_constant(name):
        beyond_json.append(True)
        return float(name)

    return json.loads(text, parse_float=parse_float, parse_constant=parse_constant), any(beyond_json)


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


def float_text(value):
    """The encoder's layout of the shortest digits that repr() gives: decimal
    for exponents -5..15, otherwise d.ddd and a signed exponent without
    leading zeros."""
    text = repr(value)
    mantissa, _, exp = text.partition("e")
    if exp and not -5 <= int(exp) <= 15:
        # repr's exponent form "d.ddde-07" already has the shortest digits,
        # one before the point; only the exponent is written differently.
        e = int(exp)
        return f"{mantissa}e{'+' if e > 0 else '-'}{abs(e)}"
    sign = "-" if text.startswith("-") else ""
    text = text.lstrip("-")
    mantissa, _, exp = text.partition("e")
    whole, _, part = mantissa.partition(".")
    digits = whole + part
    e = int(exp or 0) + len(whole) - 1
    stripped = digits.lstrip("0")
    e -= len(digits) - len(stripped)
    digits = stripped.rstrip("0")
    if not digits:
        return sign + "0.0"
    n = len(digits)
    if -5 <= e <= 15:
        if e < 0:
            return sign + "0." + "0" * (-e - 1) + digits
        if n <= e + 1:
            return sign + digits + "0" * (e + 1 - n) + ".0"
        return sign + digits[: e + 1] + "." + digits[e + 1 :]
    body = digits[0] + ("." + digits[1:] if n > 1 else "")
    return f"{sign}{body}e{'+' if e > 0 else '-'}{abs(e)}"
