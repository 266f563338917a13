"""Call data of contract methods described by a JSON ABI.

Call data is a 4-byte selector, the first bytes of SHA3-256 over the method's signature
("name(type1,type2)"), followed by each argument in order:

    string, address      4-byte big-endian length, then the UTF-8 bytes
    bytes                4-byte big-endian length, then the bytes (given as hex text)
    bool                 one byte, 0 or 1
    uintN, intN          32 bytes, big-endian two's complement, range-checked against N bits

Return data uses the same encoding for the method's "outputs". Integers come back as
decimal text, since a JSON reader may hold them as doubles.
"""

import hashlib


class AbiError(Exception):
    def __init__(self, message):
        Exception.__init__(self, message)
        self.message = message


def _int_bits(kind):
    """(signed, bits) for "uintN"/"intN" (N a multiple of 8 up to 256), else None."""
    signed = kind.startswith("int")
    digits = kind[3:] if signed else kind[4:] if kind.startswith("uint") else None
    if digits is None:
        return None
    if digits == "":
        return signed, 256
    if not digits.isdigit() or not digits.isascii():
        return None
    bits = int(digits)
    return (signed, bits) if 8 <= bits <= 256 and bits % 8 == 0 else None


def _check_type(kind):
    if kind in ("string", "address", "bytes", "bool") or _int_bits(kind) is not None:
        return kind
    raise AbiError("The type '%s' is not supported by this wallet's call encoding." % kind)


def _params(entry, key):
    params = entry.get(key, [])
    if not isinstance(params, list):
        raise AbiError("The ABI entry's '%s' is not a list." % key)
    out = []
    for param in params:
        if not isinstance(param, dict) or not isinstance(param.get("type"), str):
            raise AbiError("An ABI parameter has no type.")
        name = param.get("name")
        out.append((name if isinstance(name, str) else "", _check_type(param["type"])))
    return out


def find_function(abi, method, args):
    """The ABI entry of `method` that takes as many arguments as `args` holds."""
    if not isinstance(abi, list):
        raise AbiError("The ABI must be a list of entries.")
    if not isinstance(method, str) or not method:
        raise AbiError("No method was named.")
    candidates = []
    for entry in abi:
        if not isinstance(entry, dict) or entry.get("name") != method:
            continue
        kind = entry.get("type", "function")
        if kind == "function" or not isinstance(kind, str):
            candidates.append(entry)
    if not candidates:
        raise AbiError("The ABI has no function named '%s'." % method)
    for entry in candidates:
        if not isinstance(entry.get("inputs", []), list):
            raise AbiError("The inputs of '%s' must be a JSON array." % method)
    count = len(args) if isinstance(args, (list, dict)) else -1
    matching = [entry for entry in candidates if len(entry.get("inputs", [])) == count]
    if len(matching) != 1:
        raise AbiError("No single '%s' of the ABI takes %d arguments." % (method, max(count, 0)))
    return matching[0]


def signature(entry):
    return "%s(%s)" % (entry["name"], ",".join(kind for _, kind in _params(entry, "inputs")))


def _length_prefixed(data):
    if len(data) >= 1 << 32:
        raise AbiError("An argument is too long to encode.")
    return len(data).to_bytes(4, "big") + data


def _encode_value(kind, value, name):
    label = name or kind
    if kind in ("string", "address"):
        if not isinstance(value, str):
            raise AbiError("Argument '%s' must be text." % label)
        try:
            return _length_prefixed(value.encode("utf-8"))
        except UnicodeEncodeError:
            raise AbiError("Argument '%s' is not valid Unicode text." % label) from None
    if kind == "bytes":
        if not isinstance(value, str):
            raise AbiError("Argument '%s' must be hex text." % label)
        return _length_prefixed(hex_bytes(value, label))
    if kind == "bool":
        if not isinstance(value, bool):
            raise AbiError("Argument '%s' must be true or false." % label)
        return b"\x01" if value else b"\x00"
    signed, bits = _int_bits(kind)
    number = _integer(value, label)
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    if not low <= number <= high:
        raise AbiError("Argument '%s' is out of range for %s." % (label, kind))
    return (number % (1 << 256)).to_bytes(32, "big")


def _integer(value, label):
    # Whole numbers only, as JSON integers or decimal text: a float would round.
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, str):
        text = value[1:] if value[:1] == "-" else value
        if text.isdigit() and text.isascii() and len(text) <= 80:
            return int(value)
    raise AbiError("Argument '%s' must be a whole number." % label)


def hex_bytes(text, label="data_hex"):
    body = text[2:] if text.startswith("0x") else text
    if len(body) % 2 or any(c not in "0123456789abcdefABCDEF" for c in body):
        raise AbiError("'%s' must be even-length hexadecimal." % label)
    return bytes.fromhex(body)


def encode_call(abi, method, args):
    """(call data bytes, signature text) for `method` with `args` (a list, or an object by
    input name)."""
    entry = find_function(abi, method, args)
    inputs = _params(entry, "inputs")
    if isinstance(args, dict):
        missing = [name for name, _ in inputs if name not in args]
        if missing or any(not name for name, _ in inputs):
            raise AbiError("Arguments by name need every input named; missing: %s." % ", ".join(missing or ["?"]))
        values = [args[name] for name, _ in inputs]
    else:
        values = list(args)
    text = signature(entry)
    data = hashlib.sha3_256(text.encode("utf-8")).digest()[:4]
    for (name, kind), value in zip(inputs, values):
        data += _encode_value(kind, value, name)
    return data, text


def _decode_value(kind, data, offset):
    if kind in ("string", "address", "bytes"):
        if offset + 4 > len(data):
            raise AbiError("The contract's answer is shorter than its outputs.")
        length = int.from_bytes(data[offset:offset + 4], "big")
        end = offset + 4 + length
        if end > len(data):
            raise AbiError("The contract's answer is shorter than its outputs.")
        raw = data[offset + 4:end]
        if kind == "bytes":
            return "0x" + raw.hex(), end
        try:
            return raw.decode("utf-8"), end
        except UnicodeDecodeError:
            raise AbiError("The contract answered text that is not UTF-8.") from None
    if kind == "bool":
        if offset + 1 > len(data) or data[offset] > 1:
            raise AbiError("The contract's answer holds no boolean where one is expected.")
        return data[offset] == 1, offset + 1
    signed, _ = _int_bits(kind)
    if offset + 32 > len(data):
        raise AbiError("The contract's answer is shorter than its outputs.")
    number = int.from_bytes(data[offset:offset + 32], "big", signed=signed)
    return str(number), offset + 32


def decode_outputs(abi, method, args, data):
    """The values of the method's outputs in `data`, in order."""
    entry = find_function(abi, method, args)
    values = []
    offset = 0
    for _, kind in _params(entry, "outputs"):
        value, offset = _decode_value(kind, data, offset)
        values.append(value)
    if offset != len(data):
        raise AbiError("The contract's answer does not match the method's outputs.")
    return values
