"""Quorvel wallet Python package (stand-in): the wallet backend that the desktop wallet runs
as a child process for every operation on its wallet store.

Kept free of imports so that probing an interpreter with "import quorvel" stays cheap.
"""
