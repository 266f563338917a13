"""Draws a payment URI as a QR code (stand-in renderer for the desktop wallet).

Reads one JSON object from stdin: {"payload": <text>, "pixel_size": <int>}.
Writes one compact JSON object to stdout and nothing else:
  {"ok": true, "png_base64": <PNG of pixel_size x pixel_size pixels>}
  {"ok": false, "error_kind": ..., "error_summary": ..., "error_details": ...}

The symbol comes from Debian's segno package; the PNG is written here, so the
image is exactly the size asked for (larger only when the symbol needs more
pixels than that to give every module one).
"""

import sys

from quorvel._json_fast import dumps as _compact_json
from quorvel._json_fast import loads as _parse_json

_BORDER = 4          # quiet zone in modules, as scanners expect
_MIN_PIXELS = 16
_MAX_PIXELS = 4096


class RenderError(Exception):
    def __init__(self, kind, summary, details=""):
        super().__init__(summary)
        self.kind = kind
        self.summary = summary
        self.details = details


def _load_encoder():
    """segno's encoder module without the package's writers.

    "import segno" also loads its writers, which pull in urllib, http and xml
    and cost several times a bare interpreter start; the encoder alone is
    enough to get the module matrix. Falls back to the whole package.
    """
    loaded = sys.modules.get("segno.encoder")
    if loaded is not None:
        return loaded
    try:
        from importlib.machinery import PathFinder

        found = PathFinder.find_spec("segno")
        if found is None:
            raise ImportError("No module named 'segno'")
        if "segno" not in sys.modules and found.submodule_search_locations:
            package = type(sys)("segno")
            package.__path__ = list(found.submodule_search_locations)
            package.__package__ = "segno"
            package.__spec__ = found
            sys.modules["segno"] = package
            try:
                from segno import encoder
                return encoder
            except Exception:
                for name in [n for n in sys.modules if n == "segno" or n.startswith("segno.")]:
                    del sys.modules[name]
        import segno

        return segno.encoder
    except ImportError as error:
        raise RenderError(
            "dependency_missing",
            "QR renderer dependency is missing.",
            "The Python package segno could not be imported (%s). Install python3-segno." % error,
        ) from None


def _matrix(payload):
    encoder = _load_encoder()
    try:
        code = encoder.encode(payload, error="m", micro=False, boost_error=True)
    except encoder.DataOverflowError:
        raise RenderError(
            "payload_too_large",
            "The payment request is too long for a QR code.",
            "Shorten the memo and try again.",
        ) from None
    return code.matrix


def _png(rows, width):
    import binascii
    import struct
    import zlib

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", binascii.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, len(rows), 8, 0, 0, 0, 0)   # 8-bit grey
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def render(payload, pixel_size):
    matrix = _matrix(payload)
    modules = len(matrix) + 2 * _BORDER
    size = max(pixel_size, modules)
    scale = size // modules
    offset = (size - modules * scale) // 2 + _BORDER * scale
    white = b"\xff"
    blank = white * size
    rows = [blank] * offset
    for line in matrix:
        row = b"".join(b"\x00" * scale if dark else white * scale for dark in line)
        row = white * offset + row + white * (size - offset - len(row))
        rows.extend([row] * scale)
    rows.extend([blank] * (size - len(rows)))
    return _png(rows, size)


def _read_request(raw):
    try:
        request = _parse_json(raw.decode("utf-8"))
    except ValueError:
        raise RenderError("invalid_request", "The QR request could not be read.",
                          "Standard input did not hold one JSON object.") from None
    if not isinstance(request, dict):
        raise RenderError("invalid_request", "The QR request could not be read.",
                          "Standard input did not hold one JSON object.")
    payload = request.get("payload")
    size = request.get("pixel_size", 256)
    if not isinstance(payload, str) or not payload:
        raise RenderError("invalid_request", "The QR request has no payload.", "")
    if isinstance(size, bool) or not isinstance(size, int):
        raise RenderError("invalid_request", "The QR request has no valid pixel size.", "")
    return payload, min(max(size, _MIN_PIXELS), _MAX_PIXELS)


def main():
    try:
        payload, size = _read_request(sys.stdin.buffer.read())
        import base64

        reply = {"ok": True, "png_base64": base64.b64encode(render(payload, size)).decode("ascii")}
    except RenderError as error:
        reply = {"ok": False, "error_kind": error.kind,
                 "error_summary": error.summary, "error_details": error.details}
    except Exception as error:  # the wallet reads the reply, never a traceback
        reply = {"ok": False, "error_kind": "internal", "error_summary": "QR generation failed.",
                 "error_details": "%s: %s" % (type(error).__name__, error)}
    sys.stdout.write(_compact_json(reply))
    sys.stdout.flush()
    return 0 if reply["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
