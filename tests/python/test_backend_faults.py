#!/usr/bin/python3
"""The stand-in backend run as the wallet runs it (one process per request, Debian's
interpreter) on temporary stores: requests it cannot echo, numbers JSON cannot carry,
temporary files a killed writer leaves, a planted lock-file link, and addresses no key can have."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("QUORVEL_TEST_SOURCE_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
PYTHON = "/usr/bin/python3"


def _strict(text):
    def refuse(name):
        raise ValueError("non-standard constant " + name)

    return json.loads(text, parse_constant=refuse)


def run_backend(request_bytes):
    """The one reply object printed for `request_bytes`; fails the test on anything else."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "python"), os.path.join(ROOT, "sdk", "python")])
    done = subprocess.run([PYTHON, "-m", "quorvel.qt_wallet_bridge"], input=request_bytes, capture_output=True,
                          cwd=ROOT, env=env, timeout=60)
    reply = _strict(done.stdout.decode("utf-8"))
    if not isinstance(reply, dict) or not isinstance(reply.get("ok"), bool):
        raise AssertionError("not a reply object: %r" % done.stdout)
    return reply


def call(op, **args):
    return run_backend(json.dumps({"op": op, "args": args}).encode("utf-8"))


def message(reply):
    return reply.get("error", {}).get("message", "")


class StoreCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.store = os.path.join(self.dir.name, "wallets.json")
        self.assertTrue(call("init_store", wallet_file=self.store)["ok"])

    def tearDown(self):
        self.dir.cleanup()

    def create(self, label="Main"):
        reply = call("create_wallet", wallet_file=self.store, label=label, algorithm="sphincs_shake_128s")
        self.assertTrue(reply["ok"], reply)
        return reply["result"]["wallet"]

    def store_text(self):
        with open(self.store, "rb") as handle:
            return handle.read().decode("utf-8")


class EveryRequestGetsOneReply(unittest.TestCase):
    def test_unencodable_and_unreadable_requests(self):
        requests = [
            b'{"op":"\\ud800"}',
            b'{"op":"\\udfff\\ud800x","args":{}}',
            b'{"op":"validate_address","args":{"address":"\\ud800"}}',
            b'{"op":"create_wallet","args":{"wallet_file":"/nonexistent/\\ud800/w.json","label":"x","algorithm":"ml_dsa_65"}}',
            b'\xff\xfe{"op":1}',
            b'{"op":"list_wallets","args":{"wallet_file":"\\u0000"}}',
            b"",
        ]
        for request in requests:
            with self.subTest(request=request):
                self.assertFalse(run_backend(request)["ok"])


class NonFiniteNumbers(StoreCase):
    def test_requests_are_refused(self):
        for number in ("NaN", "Infinity", "-Infinity", "1e400", "-1e999", "1" + "0" * 400):
            with self.subTest(number=number[:12]):
                request = '{"op":"validate_address","args":{"address":"quor1x","n":%s}}' % number
                reply = run_backend(request.encode("ascii"))
                self.assertFalse(reply["ok"])
                self.assertIn("not finite", message(reply))

    def test_import_files_are_refused_and_the_store_stays_standard(self):
        self.create()
        before = self.store_text()
        for number in ("1e400", "NaN", "Infinity"):
            source = os.path.join(self.dir.name, "import.json")
            with open(source, "w", encoding="ascii") as handle:
                handle.write('{"version":2,"wallets":[{"address":"quor1nnnnnnnnnn","public_key_hex":"aa",'
                             '"secret_key_hex":"bb","created_at":%s}]}' % number)
            for mode in ("merge", "replace"):
                with self.subTest(number=number, mode=mode):
                    reply = call("import_wallets", wallet_file=self.store, source_file=source, mode=mode)
                    self.assertFalse(reply["ok"])
                    self.assertIn("not finite", message(reply))
                    self.assertEqual(self.store_text(), before)
        _strict(self.store_text())
        self.assertEqual(len(call("list_wallets", wallet_file=self.store)["result"]["wallets"]), 1)

    def test_a_store_holding_one_is_unreadable(self):
        with open(self.store, "w", encoding="ascii") as handle:
            handle.write('{"format":"quorvel.wallets","version":2,"default":null,"wallets":[{"address":"quor1a",'
                         '"wallet_id":"a","created_at":NaN}]}')
        for op in ("list_wallets", "init_store", "remove_wallet"):
            with self.subTest(op=op):
                reply = call(op, wallet_file=self.store, wallet_id="a")
                self.assertFalse(reply["ok"])
                # The wallet keeps such a store aside and starts a fresh one.
                self.assertIn("Failed to parse wallet store", message(reply))
                self.assertIn("not finite", message(reply))


class StaleTemporaryFiles(StoreCase):
    def test_next_write_removes_what_a_killed_writer_left(self):
        wallet = self.create()
        stale = [os.path.join(self.dir.name, ".wallets.json.%s.tmp" % tag) for tag in ("0123456789ab", "ffffffffffff")]
        for path in stale:
            with open(path, "w", encoding="ascii") as handle:
                handle.write('{"wallets":[{"secret_key_hex":"cafe"}]}')
        others = [os.path.join(self.dir.name, name) for name in (".wallets.json.notmine.tmp", "notes.tmp",
                                                                  ".other.json.0123456789ab.tmp")]
        for path in others:
            open(path, "w").close()
        # Reading leaves them; the next write under the lock removes them.
        self.assertTrue(call("list_wallets", wallet_file=self.store)["ok"])
        self.assertTrue(all(os.path.exists(path) for path in stale))
        self.assertTrue(call("rename_wallet", wallet_file=self.store, wallet_id=wallet["wallet_id"], label="B")["ok"])
        self.assertEqual([path for path in stale if os.path.exists(path)], [])
        self.assertTrue(all(os.path.exists(path) for path in others))

    def test_a_killed_writer_leaves_nothing_after_the_next_write(self):
        # A writer stopped between creating its temporary file and the rename.
        self.create()
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"),
                                                          os.path.join(ROOT, "sdk", "python")]))
        code = ("import os, quorvel.qt_wallet_bridge as b\n"
                "os.replace = lambda *a: os.kill(os.getpid(), 9)\n"
                "b.op_create_wallet({'wallet_file': %r, 'label': 'X', 'algorithm': 'ml_dsa_65'})\n" % self.store)
        subprocess.run([PYTHON, "-c", code], env=env, cwd=ROOT, capture_output=True, timeout=60)
        left = [name for name in os.listdir(self.dir.name) if name.endswith(".tmp")]
        self.assertEqual(len(left), 1)
        self.create("After")
        self.assertEqual([name for name in os.listdir(self.dir.name) if name.endswith(".tmp")], [])
        labels = [w["label"] for w in call("list_wallets", wallet_file=self.store)["result"]["wallets"]]
        self.assertEqual(labels, ["Main", "After"])


class MalformedInput(unittest.TestCase):
    def test_abi_inputs_that_are_not_an_array_are_refused(self):
        for inputs in (-1, None, {"a": "uint8"}, "ab"):
            with self.subTest(inputs=inputs):
                abi = [{"name": "g", "type": "function", "inputs": inputs}]
                reply = call("preview_contract_call", abi=abi, method="g", args=[])
                self.assertFalse(reply["ok"])
                self.assertEqual(message(reply), "The inputs of 'g' must be a JSON array.")

    def test_node_numbers_are_whole_ascii_text(self):
        sys.path.insert(0, os.path.join(ROOT, "sdk", "python"))
        sys.path.insert(0, os.path.join(ROOT, "python"))
        from quorvel.chain_ops import _node_number

        for text, number in (("12", 12), (" 0x1f ", 31), ("-3", -3), (7, 7), ("\uff11", None), ("1\x00", None),
                             ("0x1\x00", None), ("1_0", None), ("0x", None), (True, None)):
            with self.subTest(text=text):
                self.assertEqual(_node_number(text), number)


class LockFileLink(StoreCase):
    def test_a_planted_link_is_not_followed(self):
        elsewhere = os.path.join(self.dir.name, "elsewhere")
        os.mkdir(elsewhere)
        target = os.path.join(elsewhere, "created-through-the-link")
        lock = self.store + ".lock"
        os.unlink(lock)
        os.symlink(target, lock)
        before = self.store_text()
        reply = call("create_wallet", wallet_file=self.store, label="X", algorithm="ml_dsa_65")
        self.assertFalse(reply["ok"])
        self.assertIn("symbolic link", message(reply))
        self.assertFalse(os.path.lexists(target))
        self.assertEqual(self.store_text(), before)


def encoded(values):
    """The checksummed address of 5-bit `values`, made by the address encoder."""
    sys.path.insert(0, os.path.join(ROOT, "sdk", "python"))
    from pq.py.address import encode

    return encode(values)


class OnlyAddressesOfKeysAreValid(StoreCase):
    def test_validate_address(self):
        cases = [
            ("an account of this store", self.create()["address"], True),
            ("empty data part", "quor1gq3a8c", False),
            ("one data character short", encoded([5] * 31), False),
            ("one data character over", encoded([5] * 33), False),
            ("128 characters", encoded([7] * 117), False),
        ]
        self.assertEqual(encoded([]), "quor1gq3a8c")
        for name, address, valid in cases:
            with self.subTest(name=name):
                reply = call("validate_address", address=address)
                self.assertTrue(reply["ok"], reply)
                self.assertEqual(reply["result"]["valid"], valid)


def start_script(name, *args):
    """A tests/support script on a loopback port; (process, url)."""
    process = subprocess.Popen([PYTHON, os.path.join(ROOT, "tests", "support", name), "--watch-stdin"] + list(args),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = process.stdout.readline().decode("ascii").strip()
    if not line.startswith("listening "):
        process.kill()
        raise AssertionError("%s did not start: %r" % (name, line))
    return process, line[len("listening "):]


def rpc(url, method, *params):
    import urllib.request

    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode("utf-8")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(urllib.request.Request(url, data=body, method="POST"), timeout=30) as answer:
        return json.loads(answer.read().decode("utf-8")).get("result")


class FailedSendsSayHowFarTheyGot(StoreCase):
    """A failed send tells whether it may have reached the node, with the hash it signed."""

    def setUp(self):
        StoreCase.setUp(self)
        self.node, self.node_url = start_script("local_chain_node.py")
        self.relay, self.relay_url = start_script("fault_relay.py", "--target", self.node_url)
        self.alice = self.create("Alice")["address"]
        self.bob = self.create("Bob")["address"]
        rpc(self.node_url, "test.fund", self.alice, 10 ** 10)

    def tearDown(self):
        for process in (self.relay, self.node):
            process.kill()
            process.wait()
            process.stdin.close()
            process.stdout.close()
        StoreCase.tearDown(self)

    def send(self, **extra):
        args = {"wallet_file": self.store, "rpc_url": self.relay_url, "from_address": self.alice,
                "to_address": self.bob, "amount": "1", "gas_limit": 21000, "max_fee": 1, "nonce": 0}
        args.update(extra)
        return call("send_transaction", **args)

    def test_lost_reply_then_the_same_send_again(self):
        rpc(self.relay_url, "relay.setFault", "tx.sendRawTransaction", "close", 1, 0)
        lost = self.send()
        self.assertFalse(lost["ok"])
        self.assertEqual(lost["error"]["outcome"], "unknown")
        tx_hash = lost["error"]["tx_hash"]
        self.assertEqual(rpc(self.node_url, "tx.getStatus", tx_hash)["status"], "pending")
        again = self.send()
        self.assertTrue(again["ok"], again)
        self.assertEqual(again["result"]["tx_hash"], tx_hash)
        self.assertEqual(rpc(self.node_url, "state.getNonce", self.alice, "pending"), 1)

    def test_the_same_bytes_of_a_transfer_the_node_dropped(self):
        sent = self.send()
        self.assertTrue(sent["ok"], sent)
        tx_hash = sent["result"]["tx_hash"]
        rpc(self.node_url, "test.dropTx", tx_hash)
        # The node keeps it as dropped: its "already known" is a refusal, in its own words.
        again = self.send()
        self.assertFalse(again["ok"], again)
        self.assertEqual(again["error"]["outcome"], "refused")
        self.assertEqual(again["error"]["tx_hash"], tx_hash)
        self.assertIn("will not include it (dropped from the mempool)", message(again))
        # A node that no longer knows it takes the same bytes again.
        rpc(self.node_url, "test.forgetTx", tx_hash)
        taken = self.send()
        self.assertTrue(taken["ok"], taken)
        self.assertEqual(taken["result"]["tx_hash"], tx_hash)
        self.assertEqual(rpc(self.node_url, "tx.getStatus", tx_hash)["status"], "pending")

    def test_an_error_other_than_a_refusal_may_have_gone_out(self):
        rpc(self.relay_url, "relay.setFault", "tx.sendRawTransaction", "rpcerror", 1, 0)
        answered = self.send()
        self.assertEqual(answered["error"]["outcome"], "unknown")
        self.assertEqual(rpc(self.node_url, "tx.getStatus", answered["error"]["tx_hash"])["status"], "pending")

    def test_an_answer_naming_another_hash_is_no_word_on_this_transfer(self):
        rpc(self.relay_url, "relay.setFault", "tx.sendRawTransaction", "otherhash", 1, 0)
        answered = self.send()
        self.assertFalse(answered["ok"], answered)
        self.assertEqual(answered["error"]["outcome"], "unknown")
        # The hash of the signed bytes: the one the node holds.
        tx_hash = answered["error"]["tx_hash"]
        self.assertEqual(rpc(self.node_url, "tx.getStatus", tx_hash)["status"], "pending")
        self.assertIn(tx_hash, message(answered))
        again = self.send()
        self.assertTrue(again["ok"], again)
        self.assertEqual(again["result"]["tx_hash"], tx_hash)

    def test_refused_and_never_sent(self):
        refused = self.send(nonce=5)
        self.assertEqual(refused["error"]["outcome"], "refused")
        self.assertTrue(refused["error"]["tx_hash"].startswith("0x"))
        for nowhere in ("quor1nothing", encoded([])):
            never = self.send(to_address=nowhere)
            self.assertEqual(never["error"]["outcome"], "not_sent")
            self.assertNotIn("tx_hash", never["error"])
        self.assertEqual(rpc(self.node_url, "state.getNonce", self.alice, "pending"), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
