"""Compact JSON reading and writing without importing the json package.

The json package compiles regular expressions when it is imported, which costs more than
the whole of a small backend operation; the C accelerator it wraps does not. Falls back to
the json package where the accelerator is missing. Indented output (the store file) still
goes through json.

Only standard JSON passes either way: NaN, Infinity and numbers past the range of a double
are refused when read and when written, since the wallet's own reader refuses them and a
store holding one could not be opened again.
"""

try:
    import _json
except ImportError:  # pragma: no cover - other Python implementations
    _json = None


class NonFiniteNumber(ValueError):
    """The text holds NaN, Infinity or a number too large for a double."""

    def __init__(self, text):
        ValueError.__init__(self, "a number that is not finite (%s)" % (text if len(text) <= 24 else text[:24] + "..."))


def _refuse_constant(name):
    raise NonFiniteNumber(name)


def _finite_float(text):
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise NonFiniteNumber(text)
    return value


def _finite_int(text):
    value = int(text)
    try:
        float(value)
    except OverflowError:
        raise NonFiniteNumber(text) from None
    return value


class _ScanContext:
    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = staticmethod(_finite_float)
    parse_int = staticmethod(_finite_int)
    parse_constant = staticmethod(_refuse_constant)
    memo = None


_WHITESPACE = " \t\n\r"

if _json is not None:
    _scan = _json.make_scanner(_ScanContext())
    # ASCII output: a lone surrogate in a string (which UTF-8 cannot carry) is escaped
    # like any other character, so every reply can be written. NaN is refused.
    _encode = _json.make_encoder(None, None, _json.encode_basestring_ascii, None, ":", ",", False, False, False)
else:  # pragma: no cover
    _scan = None
    _encode = None


def _json_loads(text):
    import json

    return json.loads(text, parse_float=_finite_float, parse_int=_finite_int, parse_constant=_refuse_constant)


def loads(text):
    """Parses JSON text; ValueError when it is not exactly one JSON value, NonFiniteNumber
    (a ValueError) when it holds a number that is not finite."""
    if _scan is None:  # pragma: no cover
        return _json_loads(text)
    body = text.strip(_WHITESPACE)
    try:
        value, end = _scan(body, 0)
    except StopIteration:
        raise ValueError("Expecting value") from None
    except NonFiniteNumber:
        raise
    except Exception:
        # The accelerator builds its error through json.decoder and can fail to when that
        # is not loaded yet; the json package then gives the proper error (or the value).
        return _json_loads(text)
    if end != len(body):
        raise ValueError("Extra data after the JSON value")
    return value


def dumps(value):
    """Compact ASCII JSON text (no whitespace); ValueError for a number that is not finite."""
    if _encode is None:  # pragma: no cover
        import json

        return json.dumps(value, separators=(",", ":"), ensure_ascii=True, allow_nan=False)
    return "".join(_encode(value, 0))
