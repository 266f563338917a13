"""Quorvel account addresses: "quor1" + bech32 data characters + a bech32 checksum.

The data part is the first 20 bytes of SHA3-256 over the algorithm id and the public key.
"""

HRP = "quor"
PREFIX = HRP + "1"
CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
MIN_LENGTH = 10
MAX_LENGTH = 128
_CHECKSUM_LENGTH = 6
_DIGEST_BYTES = 20
# What address_from_pubkey gives: the prefix, the digest in 5-bit characters, the checksum.
ACCOUNT_ADDRESS_LENGTH = len(PREFIX) + (_DIGEST_BYTES * 8 + 4) // 5 + _CHECKSUM_LENGTH
_GENERATORS = (0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3)


def _polymod(values):
    chk = 1
    for value in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ value
        for i in range(5):
            if (top >> i) & 1:
                chk ^= _GENERATORS[i]
    return chk


def _hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def _checksum(hrp, data):
    polymod = _polymod(_hrp_expand(hrp) + list(data) + [0] * _CHECKSUM_LENGTH) ^ 1
    return [(polymod >> 5 * (5 - i)) & 31 for i in range(_CHECKSUM_LENGTH)]


def _to_five_bits(data):
    acc = 0
    bits = 0
    out = []
    for byte in data:
        acc = (acc << 8) | byte
        bits += 8
        while bits >= 5:
            bits -= 5
            out.append((acc >> bits) & 31)
    if bits:
        out.append((acc << (5 - bits)) & 31)
    return out


def encode(data5):
    """Encodes 5-bit values as a "quor1" address with its checksum."""
    values = list(data5)
    return PREFIX + "".join(CHARSET[v] for v in values + _checksum(HRP, values))


def address_from_pubkey(public_key, alg_id):
    """The address of a public key under the signature algorithm `alg_id`."""
    if not isinstance(public_key, (bytes, bytearray)) or not public_key:
        raise ValueError("public key must be non-empty bytes")
    if not isinstance(alg_id, int) or isinstance(alg_id, bool) or not 0 <= alg_id <= 0xFFFF:
        raise ValueError("algorithm id must be an integer from 0 to 65535")
    import hashlib

    digest = hashlib.sha3_256(alg_id.to_bytes(2, "big") + bytes(public_key)).digest()[:_DIGEST_BYTES]
    return encode(_to_five_bits(digest))


def is_valid_address(text):
    """Prefix, alphabet, length and checksum; lower case only, no surrounding spaces."""
    if not isinstance(text, str):
        return False
    if not MIN_LENGTH <= len(text) <= MAX_LENGTH or not text.startswith(PREFIX):
        return False
    data = text[len(PREFIX):]
    if len(data) < _CHECKSUM_LENGTH:
        return False
    values = []
    for c in data:
        index = CHARSET.find(c)
        if index < 0:
            return False
        values.append(index)
    return _polymod(_hrp_expand(HRP) + values) == 1


def is_account_address(text):
    """A valid address that a key can have: one digest of data, no more, no less. Any other
    checksummed length (an empty data part, say) names no account."""
    return is_valid_address(text) and len(text) == ACCOUNT_ADDRESS_LENGTH
