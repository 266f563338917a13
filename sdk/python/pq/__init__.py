"""Stand-in for the post-quantum "pq" package: key generation and address derivation.

Keys are random bytes of the real sizes; nothing here implements a real signature scheme.
"""
