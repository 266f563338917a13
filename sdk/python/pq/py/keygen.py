"""Signature key pairs of the schemes the wallet offers.

The keys are random bytes from the operating system's generator, of each scheme's real
public and secret key sizes. They are placeholders: nothing can be signed with them.
"""

import os

# name -> (public key bytes, secret key bytes)
KEY_SIZES = {
    "ml_dsa_65": (1952, 4032),
    "dilithium3": (1952, 4000),
    "sphincs_shake_128s": (32, 64),
}


class KeyPair:
    __slots__ = ("algorithm", "public_key", "secret_key")

    def __init__(self, algorithm, public_key, secret_key):
        self.algorithm = algorithm
        self.public_key = public_key
        self.secret_key = secret_key

    def __repr__(self):
        # Never show key material.
        return "KeyPair(algorithm=%r, public_key=<%d bytes>, secret_key=<hidden>)" % (
            self.algorithm,
            len(self.public_key),
        )


def keygen_sig(name):
    """Returns a KeyPair for the scheme `name`; ValueError for an unknown scheme."""
    if not isinstance(name, str) or name not in KEY_SIZES:
        raise ValueError("unknown signature scheme")
    public_size, secret_size = KEY_SIZES[name]
    return KeyPair(name, os.urandom(public_size), os.urandom(secret_size))
