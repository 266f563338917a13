#!/usr/bin/python3
"""fetch_history lists every transaction a node holds for an account, page by page, whether
the node caps its pages, ignores the offset or gives pages too long to read; and one address
with 100 000 transactions on the local chain node loads whole, each reply under the bound."""

import json
import os
import subprocess
import sys
import unittest
import urllib.request

ROOT = os.environ.get("QUORVEL_TEST_SOURCE_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path[:0] = [os.path.join(ROOT, "python"), os.path.join(ROOT, "sdk", "python")]

from quorvel import chain_ops  # noqa: E402

ADDRESS = "quor1qqqqqqqqqqqqqqqq"
OTHER = "quor1pppppppppppppppp"
FILTER = {"direction": "all", "status": "all", "search": ""}


def transfers(count):
    return [{"hash": "0x%064x" % i, "from": ADDRESS, "to": OTHER, "amount": "1", "fee": "0",
             "status": "finalized", "blockNumber": i, "timestamp": 1700000000 + count - i} for i in range(count)]


class FakeNode:
    """`count` transfers; `cap` bounds a page, `honours_offset` and `honours_limit` say what of
    [address, limit, offset] it reads, `readable` is the longest page that can be read."""

    cap, honours_offset, honours_limit, readable, count = 1000, True, True, None, 2500
    arriving, arrive_after = 0, 1  # transfers that come in once that many pages were listed
    pages = []

    def __init__(self, args):
        self.shown = "stub"

    def call(self, method, params):
        assert method == "tx.listByAddress" and params[0] == ADDRESS
        limit = min(params[1], self.cap) if self.honours_limit else 1 << 31
        offset = params[2] if self.honours_offset else 0
        if self.readable is not None and min(limit, self.count - offset) > self.readable:
            raise chain_ops.ReplyTooLong("too long")
        FakeNode.pages.append(params[1:])
        listed = transfers(self.count)
        if len(FakeNode.pages) > self.arrive_after and self.arriving:
            listed = [dict(tx, hash="0x%064x" % (self.count + i)) for i, tx in
                      enumerate(transfers(self.arriving))] + listed
        return listed[offset:offset + limit]


def fetch(node_class, **node):
    saved = chain_ops.Node
    chain_ops.Node = type("Node", (node_class,), dict(node))
    FakeNode.pages = []
    try:
        return chain_ops.op_fetch_history(dict(FILTER), lambda args: [{"wallet_id": "w", "address": ADDRESS}])
    finally:
        chain_ops.Node = saved


class HistoryPaging(unittest.TestCase):
    def test_long_history_is_listed_whole(self):
        cases = [
            ("pages capped below the ask", {}),
            ("pages as asked", {"cap": 1 << 31}),
            ("an old node listing everything at once", {"honours_offset": False, "honours_limit": False}),
            ("an old node listing what it was asked for, all in one page", {"honours_offset": False, "cap": 1 << 31}),
            ("pages too long to read are asked shorter", {"cap": 1 << 31, "readable": 700}),
        ]
        for name, node in cases:
            with self.subTest(name):
                items = fetch(FakeNode, **node)["items"]
                self.assertEqual(len(items), 2500)
                self.assertEqual(len({item["hash"] for item in items}), 2500)
                self.assertEqual(items[0]["hash"], "0x%064x" % 0)  # newest first
        # Halving reached a readable page and stayed there.
        fetch(FakeNode, cap=1 << 31, readable=700)
        self.assertEqual(FakeNode.pages[0], [625, 0])
        self.assertTrue(all(limit == 625 for limit, _ in FakeNode.pages))

    def test_transfers_arriving_while_pages_are_read_cut_nothing_short(self):
        # They push the oldest transfers onto a page already read, as when a send is made
        # while History loads: that page holds nothing new, and is no node ignoring the offset.
        for arriving, after in ((1, 2), (4999, 2), (1, 1), (999, 1)):
            with self.subTest(arriving=arriving, after=after):
                items = fetch(FakeNode, cap=1 << 31, count=10000, arriving=arriving, arrive_after=after)["items"]
                self.assertTrue({"0x%064x" % i for i in range(10000)} <= {item["hash"] for item in items})

    def test_node_that_repeats_a_full_page_is_refused(self):
        with self.assertRaises(chain_ops.ChainError) as caught:
            fetch(FakeNode, honours_offset=False, cap=1 << 31, count=12000)
        self.assertIn("unreadable answer to tx.listByAddress", caught.exception.message)


class LocalNodeHistory(unittest.TestCase):
    """The real node over HTTP: one address with 100 000 transactions."""

    COUNT = 100000

    @classmethod
    def setUpClass(cls):
        cls.node = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "local_chain_node.py"),
                                     "--port", "0", "--watch-stdin"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = cls.node.stdout.readline().split()
        assert line[:1] == ["listening"], line
        cls.args = dict(FILTER, rpc_url=line[1])
        # Seeding takes longer than the backend allows a node call.
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "test.seedHistory",
                           "params": [ADDRESS, OTHER, cls.COUNT]}).encode("utf-8")
        request = urllib.request.Request(cls.args["rpc_url"], data=body, headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=100) as reply:
            assert "result" in json.loads(reply.read()), "seeding failed"

    @classmethod
    def tearDownClass(cls):
        cls.node.stdin.close()
        cls.node.wait(timeout=30)

    def test_one_address_loads_in_pages(self):
        # Asked in one reply, even 30 000 of them are past the bound every reply keeps.
        with self.assertRaises(chain_ops.ReplyTooLong):
            chain_ops.Node(self.args).call("tx.listByAddress", [ADDRESS, 30000, 0])
        items = chain_ops.op_fetch_history(dict(self.args), lambda args: [{"wallet_id": "w", "address": ADDRESS}])
        items = items["items"]
        self.assertEqual(len(items), self.COUNT)
        self.assertEqual(len({item["hash"] for item in items}), self.COUNT)
        self.assertEqual({item["direction"] for item in items}, {"outgoing"})
        self.assertEqual(items[-1]["counterparty"], OTHER)


if __name__ == "__main__":
    unittest.main()
