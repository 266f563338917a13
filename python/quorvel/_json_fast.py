"""Compact JSON reading and writing without importing the json package.

The json package compiles regular expressions when it is imported, which costs more than
the whole of a small backend operation; the C accelerator it wraps does not. Falls back to
the json package where the accelerator is missing. Indented output (the store file) still
goes through json.
"""

try:
    import _json
except ImportError:  # pragma: no cover - other Python implementations
    _json = None


class _ScanContext:
    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    memo = None

    @staticmethod
    def parse_constant(name):
        return {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}[name]


_WHITESPACE = " \t\n\r"

if _json is not None:
    _scan = _json.make_scanner(_ScanContext())
    _encode = _json.make_encoder(None, None, _json.encode_basestring, None, ":", ",", False, False, True)
else:  # pragma: no cover
    _scan = None
    _encode = None


def loads(text):
    """Parses JSON text; ValueError when it is not exactly one JSON value."""
    if _scan is None:  # pragma: no cover
        import json

        return json.loads(text)
    body = text.strip(_WHITESPACE)
    try:
        value, end = _scan(body, 0)
    except StopIteration:
        raise ValueError("Expecting value") from None
    except Exception:
        # The accelerator builds its error through json.decoder and can fail to when that
        # is not loaded yet; the json package then gives the proper error (or the value).
        import json

        return json.loads(text)
    if end != len(body):
        raise ValueError("Extra data after the JSON value")
    return value


def dumps(value):
    """Compact JSON text (no whitespace), non-ASCII kept as is."""
    if _encode is None:  # pragma: no cover
        import json

        return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return "".join(_encode(value, 0))
