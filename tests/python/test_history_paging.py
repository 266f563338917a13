#!/usr/bin/python3
"""fetch_history lists every transaction a node holds for an account, past the page
a node gives when it is not told how many to list."""

import os
import sys
import unittest

ROOT = os.environ.get("QUORVEL_TEST_SOURCE_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path[:0] = [os.path.join(ROOT, "python"), os.path.join(ROOT, "sdk", "python")]

from quorvel import chain_ops  # noqa: E402

ADDRESS = "quor1qqqqqqqqqqqqqqqq"
OTHER = "quor1pppppppppppppppp"


class PagedNode:
    """A node holding 2500 transfers that lists 1000 unless asked for more."""

    def __init__(self, args):
        self.shown = "stub"

    def call(self, method, params):
        assert method == "tx.listByAddress"
        limit = params[1] if len(params) > 1 else 1000
        txs = [{"hash": "0x%064x" % i, "from": ADDRESS, "to": OTHER, "amount": "1", "fee": "0",
                "status": "finalized", "blockNumber": i, "timestamp": 1700000000 + i} for i in range(2500)]
        return txs[:limit]


class HistoryPaging(unittest.TestCase):
    def test_long_history_is_listed_whole(self):
        saved = chain_ops.Node
        chain_ops.Node = PagedNode
        try:
            result = chain_ops.op_fetch_history({"direction": "all", "status": "all", "search": ""},
                                                lambda args: [{"wallet_id": "w", "address": ADDRESS}])
        finally:
            chain_ops.Node = saved
        self.assertEqual(len(result["items"]), 2500)


if __name__ == "__main__":
    unittest.main()
