#!/usr/bin/python3
"""Fuzzes the wallet backend's request handling for a bounded time.

    fuzz/backend_requests_fuzz.py [--seconds N | --inputs N] [--seed N] [--corpus DIR]

With --inputs and --seed the run is the same every time (CI uses that); with
--seconds and no seed it explores at random.

Random and mutated requests go to the real backend ("python -m quorvel.qt_wallet_bridge",
one process per request, as the wallet runs it) on a store in a temporary folder, with the
local chain node as "rpc_url". After every request:
  - the backend printed exactly one JSON reply object with a boolean "ok";
  - wallets.json is still strict JSON (no NaN, Infinity or numbers past a double);
  - every account listed before is still listed, unless a remove_wallet of it (or a
    replacing import) succeeded.
A broken property stops the run with exit status 1 and the input saved in the corpus
folder. Requests whose paths leave the temporary folder, or whose "rpc_url" is not on
loopback, are never run.

Seed files in the corpus may use @STORE@, @DIR@, @RPC@, @WALLET_ID@ and @ADDRESS@; they
are replaced before use. The folder also holds "import-1e400.json" and "import-nan.json",
import files with a number JSON cannot carry. Every seed runs once as it is first.
"""

import argparse
import hashlib
import ipaddress
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"
REPLY_TIMEOUT = 60

OPS = ("init_store", "list_wallets", "create_wallet", "import_wallets", "remove_wallet", "rename_wallet",
       "set_default", "export_public", "export_secret", "validate_address", "supported_algorithms",
       "send_transaction", "contract_write", "transaction_status", "transaction_details", "fetch_history",
       "contract_read", "raw_contract_read", "preview_contract_call")
ARG_NAMES = ("label", "algorithm", "wallet_id", "source_file", "mode", "destination", "address", "from_address",
             "to_address", "amount", "gas_limit", "max_fee", "nonce", "valid_after", "valid_until", "data_hex",
             "chain_id", "contract_address", "abi", "method", "args", "sender", "tx_hash", "direction", "status",
             "search", "start_time", "end_time")
PATH_ARGS = ("wallet_file", "source_file", "destination")
RAW_TOKENS = (b"NaN", b"Infinity", b"-Infinity", b"1e400", b"-1e999", b"1" + b"0" * 400, b'"\\ud800"',
              b'"\\udfff"', b"\xff", b"\x00", b"[[[[[[[[", b"}", b'"', b"null", b"18446744073709551616")
RAW_MARK = "\u0001raw\u0001"


class Broken(Exception):
    pass


def strict_loads(text):
    def refuse_constant(name):
        raise ValueError("non-standard constant %s" % name)

    def finite_float(text):
        value = float(text)
        if value in (float("inf"), float("-inf")):
            raise ValueError("number out of range %s" % text[:20])
        return value

    return json.loads(text, parse_constant=refuse_constant, parse_float=finite_float)


class Harness:
    def __init__(self, rng, corpus_dir):
        self.rng = rng
        self.corpus_dir = corpus_dir
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="quorvel-fuzz-"))
        self.store = os.path.join(self.dir, "wallets.json")
        self.env = {key: value for key, value in os.environ.items() if "proxy" not in key.lower()}
        self.env["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "python"), os.path.join(ROOT, "sdk", "python")])
        self.node = subprocess.Popen([PYTHON, os.path.join(ROOT, "tests", "support", "local_chain_node.py"),
                                      "--port", "0", "--watch-stdin", "--block-interval-ms", "500"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.node.stdout.readline().decode("ascii").strip()
        if not line.startswith("listening "):
            raise SystemExit("the local chain node did not start")
        self.rpc = line.split(" ", 1)[1]
        self.runs = 0
        self.skipped = 0

    def close(self):
        self.node.kill()
        self.node.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- running -------------------------------------------------------------------------

    def backend(self, data):
        try:
            done = subprocess.run([PYTHON, "-m", "quorvel.qt_wallet_bridge"], input=data, capture_output=True,
                                  cwd=self.dir, env=self.env, timeout=REPLY_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Broken("no reply within %d s" % REPLY_TIMEOUT) from None
        try:
            reply = strict_loads(done.stdout.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise Broken("not exactly one JSON reply (%s): %r / stderr %r"
                         % (error, done.stdout[:200], done.stderr[-300:])) from None
        if not isinstance(reply, dict) or not isinstance(reply.get("ok"), bool):
            raise Broken("the reply is not an object with a boolean 'ok': %r" % done.stdout[:200])
        if not reply["ok"] and not isinstance(reply.get("error", {}).get("message"), str):
            raise Broken("a failure without a message: %r" % done.stdout[:200])
        self.runs += 1
        return reply

    def call(self, op, **args):
        args.setdefault("wallet_file", self.store)
        return self.backend(json.dumps({"op": op, "args": args}).encode("ascii"))

    def listed(self):
        reply = self.call("list_wallets")
        if not reply["ok"]:
            raise Broken("the store can no longer be listed: %s" % reply["error"]["message"])
        return {w.get("wallet_id") for w in reply["result"]["wallets"]}, reply["result"]["wallets"]

    def check_store(self):
        try:
            with open(self.store, "rb") as handle:
                root = strict_loads(handle.read().decode("utf-8"))
        except FileNotFoundError:
            return
        except (UnicodeDecodeError, ValueError) as error:
            raise Broken("wallets.json is not strict JSON: %s" % error) from None
        if not isinstance(root, dict) or not isinstance(root.get("wallets"), list):
            raise Broken("wallets.json has no wallets list")

    # -- safety --------------------------------------------------------------------------

    def inside(self, path):
        if not isinstance(path, str) or "\x00" in path:
            return True  # refused by the backend before any file is touched
        try:
            real = os.path.realpath(os.path.join(self.dir, path))
        except ValueError:
            return True
        return real == self.dir or real.startswith(self.dir + os.sep)

    def safe(self, data):
        """False for a request that could touch files outside the folder or a non-loopback host."""
        try:
            request = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            return True
        if not isinstance(request, dict) or not isinstance(request.get("args"), dict):
            return True
        args = request["args"]
        if not all(self.inside(args[key]) for key in PATH_ARGS if key in args):
            return False
        url = args.get("rpc_url")
        if isinstance(url, str):
            try:
                host = urlsplit(url.strip()).hostname
                if host not in (None, "localhost") and not ipaddress.ip_address(host).is_loopback:
                    return False
            except ValueError:
                return "://" not in url
        return True

    # -- inputs --------------------------------------------------------------------------

    def seeds(self):
        out = []
        if os.path.isdir(self.corpus_dir):
            for name in sorted(os.listdir(self.corpus_dir)):
                with open(os.path.join(self.corpus_dir, name), "rb") as handle:
                    out.append(handle.read())
        return out

    def fill(self, data, wallets):
        wallet = self.rng.choice(wallets) if wallets else {}
        for token, value in ((b"@STORE@", self.store), (b"@DIR@", self.dir), (b"@RPC@", self.rpc),
                             (b"@WALLET_ID@", wallet.get("wallet_id", "none")),
                             (b"@ADDRESS@", wallet.get("address", "quor1qqqqqqqqqq"))):
            data = data.replace(token, value.encode("utf-8"))
        return data

    def value(self, depth=0):
        rng = self.rng
        kind = rng.randrange(12 if depth < 3 else 8)
        if kind == 0:
            return rng.choice(["", " ", "ml_dsa_65", "merge", "replace", "all", "SUCCESS", "1", "0.000000001",
                               "1e3", "-1", "18446744073.709551615", "0x", "0xabcd", "quor1qqqqqqqqqq", "..",
                               "\ud800", "\udfff x", "é\u202e", "\x00"])
        if kind == 1:
            return "".join(chr(rng.randrange(0x20, 0x3000)) for _ in range(rng.randrange(0, 40)))
        if kind == 2:
            return rng.choice([0, 1, -1, 21000, 2 ** 31, 2 ** 63 - 1, 2 ** 64, -(2 ** 63), 10 ** 30])
        if kind == 3:
            return rng.choice([0.5, -0.0, 1e308, 2.5e-9])
        if kind == 4:
            return rng.choice([True, False, None])
        if kind == 5:
            return RAW_MARK
        if kind == 6:
            return os.path.join(self.dir, rng.choice(["wallets.json", "other.json", "out.json", "sub/x.json", ""]))
        if kind == 7:
            return self.store
        if kind < 10:
            return [self.value(depth + 1) for _ in range(rng.randrange(0, 4))]
        return {rng.choice(ARG_NAMES): self.value(depth + 1) for _ in range(rng.randrange(0, 4))}

    def generated(self, wallets):
        rng = self.rng
        args = {"wallet_file": self.store, "rpc_url": self.rpc}
        if wallets and rng.random() < 0.6:
            wallet = rng.choice(wallets)
            args[rng.choice(["wallet_id", "from_address", "address", "sender"])] = (
                wallet.get("wallet_id") if rng.random() < 0.5 else wallet.get("address"))
        for _ in range(rng.randrange(0, 6)):
            args[rng.choice(ARG_NAMES + PATH_ARGS)] = self.value()
        op = rng.choice(OPS) if rng.random() < 0.9 else self.value()
        text = json.dumps({"op": op, "args": args}, ensure_ascii=rng.random() < 0.5)
        while json.dumps(RAW_MARK) in text:
            token = rng.choice(RAW_TOKENS).decode("latin-1")
            text = text.replace(json.dumps(RAW_MARK), token, 1)
        return text.encode("utf-8", "surrogatepass")

    def mutated(self, data):
        rng = self.rng
        data = bytearray(data)
        for _ in range(rng.randrange(1, 5)):
            choice = rng.randrange(5)
            at = rng.randrange(len(data) + 1)
            if choice == 0 and data:
                data[min(at, len(data) - 1)] = rng.randrange(256)
            elif choice == 1:
                data[at:at] = rng.choice(RAW_TOKENS)
            elif choice == 2 and data:
                del data[at:at + rng.randrange(1, 8)]
            elif choice == 3 and data:
                start = rng.randrange(len(data))
                data[at:at] = data[start:start + rng.randrange(1, 16)]
            else:
                data[at:at] = rng.choice([b",", b":", b"{", b"]", b'"op"', b'"args"', b" "])
        return bytes(data)

    # -- the loop ------------------------------------------------------------------------

    def save(self, data, reason):
        # With the placeholders back, the input replays in the next run's folder.
        for value, token in ((self.store, b"@STORE@"), (self.dir, b"@DIR@"), (self.rpc, b"@RPC@")):
            data = data.replace(value.encode("utf-8"), token)
        os.makedirs(self.corpus_dir, exist_ok=True)
        name = "broken-%s.json" % hashlib.sha1(data).hexdigest()[:16]
        path = os.path.join(self.corpus_dir, name)
        with open(path, "wb") as handle:
            handle.write(data)
        sys.stderr.write("backend fuzz: property broken: %s\n  input saved as %s\n" % (reason, path))

    def one(self, data, before):
        reply = self.backend(data)
        self.check_store()
        after, wallets = self.listed()
        try:
            request = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            request = None
        op = request.get("op") if isinstance(request, dict) else None
        args = request.get("args") if isinstance(request, dict) and isinstance(request.get("args"), dict) else {}
        expected = set(before)
        if reply["ok"] and op == "remove_wallet":
            expected.discard(args.get("wallet_id"))
        if reply["ok"] and op == "import_wallets" and args.get("mode") == "replace":
            expected = set()
        lost = expected - after
        if lost:
            raise Broken("accounts lost by %s: %s" % (op, sorted(map(str, lost))))
        return after, wallets

    def write_sources(self):
        """Import files the seeds name: one with a number JSON cannot carry."""
        entry = '{"address":"quor1nnnnnnnnnn","public_key_hex":"aa","secret_key_hex":"bb","created_at":%s}'
        for name, number in (("import-1e400.json", "1e400"), ("import-nan.json", "NaN")):
            with open(os.path.join(self.dir, name), "w", encoding="ascii") as handle:
                handle.write('{"version":2,"wallets":[%s]}' % (entry % number))

    def run(self, seconds, inputs=None):
        self.write_sources()
        if not self.call("init_store")["ok"]:
            raise SystemExit("init_store failed")
        for label in ("Fuzz A", "Fuzz B"):
            self.call("create_wallet", label=label, algorithm="sphincs_shake_128s")
        before, wallets = self.listed()
        seeds = self.seeds()
        deadline = time.monotonic() + seconds
        replay = list(seeds)  # every seed once as it is, then random and mutated inputs
        made = 0
        while (made < inputs) if inputs is not None else (time.monotonic() < deadline):
            made += 1
            roll = self.rng.random()
            if replay:
                data = self.fill(replay.pop(0), wallets)
            elif seeds and roll < 0.45:
                data = self.mutated(self.fill(self.rng.choice(seeds), wallets))
            elif seeds and roll < 0.6:
                data = self.fill(self.rng.choice(seeds), wallets)
            else:
                data = self.generated(wallets)
                if self.rng.random() < 0.3:
                    data = self.mutated(data)
            if not self.safe(data):
                self.skipped += 1
                continue
            try:
                before, wallets = self.one(data, before)
            except Broken as error:
                self.save(data, str(error))
                return 1
        print("backend fuzz: %d backend runs, %d unsafe inputs skipped, no property broken" % (self.runs, self.skipped))
        return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description="Fuzz the wallet backend's request handling.")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--inputs", type=int, default=None, help="stop after this many inputs, not after a time")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--corpus", default=os.path.join(HERE, "corpus", "backend"))
    options = parser.parse_args(argv)
    seed = options.seed if options.seed is not None else random.SystemRandom().randrange(1 << 32)
    bound = "%d inputs" % options.inputs if options.inputs is not None else "%g s" % options.seconds
    print("backend fuzz: seed %d, %s" % (seed, bound), flush=True)
    harness = Harness(random.Random(seed), os.path.abspath(options.corpus))
    try:
        return harness.run(options.seconds, options.inputs)
    finally:
        harness.close()


if __name__ == "__main__":
    sys.exit(main())
