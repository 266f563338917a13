#!/usr/bin/python3
"""A local stand-in for the hosted Quorvel node: JSON-RPC 2.0 over HTTP POST on /rpc,
127.0.0.1 only, standard library only.

    local_chain_node.py [--port N] [--block-interval-ms N] [--finality-depth N]
                        [--base-fee N] [--watch-stdin]

The first line printed is "listening http://127.0.0.1:<port>/rpc". With --watch-stdin the
node exits when its standard input closes, so a test that dies takes its node with it.

State: balances and nonces per address, a mempool and a chain of blocks. Balances are
funded directly (test.fund) and changed by mined transactions; a reorganisation replays
the remaining blocks over the funding. A block is made every --block-interval-ms (0: only
on test.mine). Nothing is verified cryptographically: the sender named in a transaction is
taken at its word; only its funds, its nonce and the form of the transaction are checked.

tx.listByAddress [address, limit = 1000, offset = 0] lists a page of the address's
transactions, newest first, skipping the `offset` newest. test.setListPageCap [n] makes
pages hold at most n (0: no cap); test.setMissing [[method, ...]] makes the node answer
"Method not found" to those methods ([] ends it). test.seedHistory [from, to, count]
mines `count` funded transfers of 1 base unit in one block, for long histories.
test.reorg [depth, {"requeue": bool, "first": [raw, ...]}] replaces the top `depth` blocks;
with "requeue" their transfers go back to the mempool, and the raw transactions of "first"
(checked as tx.sendRawTransaction checks them, against the chain left below) are taken
ahead of everything else, so a transfer another node held can take a nonce in the new
blocks in place of the one that had it. test.unindex [[hash, ...]] makes the lookups by
hash (tx.getStatus, tx.getTransactionByHash) answer as for an unknown transaction while
the list and the chain still have it, as a node with a limited hash index does ([] ends it).
test.staleLookups [[hash, ...]] makes those lookups keep answering what they would have
answered at the call (a lagging index: the block it was in, even once that block is gone),
while the list and the chain move on ([] ends it).

Raw transaction (tx.sendRawTransaction): hex of the UTF-8 JSON object
    {"tx": {"chain_id": 1, "from": addr, "to": addr, "amount": "<base units>",
            "nonce": n, "gas_limit": n, "max_fee": n, "data": "<hex>",
            "valid_after": height, "valid_until": height},
     "public_key": "<hex>", "algorithm_id": n, "signature": "<hex>"}
("data", "valid_after", "valid_until" optional; amounts may be integers or decimal text).
The hash is "0x" + SHA3-256 of the raw bytes. A mined transaction costs amount plus
gas_limit x base fee; admission needs amount plus gas_limit x max_fee.

Key-value contract at KV_CONTRACT_ADDRESS. Call data is a 4-byte selector (the first bytes
of SHA3-256 of "set(string,string)" or "get(string)") followed by the arguments, each
string as a 4-byte big-endian length and its UTF-8 bytes. A write is a transaction to the
contract and takes effect when mined; contract.call runs get() on the current state and
returns its string encoded the same way.
"""

import argparse
import hashlib
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHAIN_ID = 1
KV_CONTRACT_ADDRESS = "quor13l8y5n9gqn4r9dkff42sezq0jpmrmp66d0zwwy"
GENESIS_HASH = "0x" + hashlib.sha3_256(b"quorvel local genesis").hexdigest()
MAX_AMOUNT = (1 << 64) - 1


def _selector(signature):
    return hashlib.sha3_256(signature.encode("ascii")).digest()[:4]


SEL_SET = _selector("set(string,string)")
SEL_GET = _selector("get(string)")


class RpcError(Exception):
    def __init__(self, code, message):
        Exception.__init__(self, message)
        self.code = code
        self.message = message


INVALID_PARAMS = -32602
INSUFFICIENT_FUNDS = -32010
BAD_NONCE = -32011
ALREADY_KNOWN = -32012
BAD_TRANSACTION = -32013
NOT_FOUND = -32014
CONTRACT_FAILED = -32015


def _uint(value, name, limit=MAX_AMOUNT):
    if isinstance(value, bool):
        raise RpcError(INVALID_PARAMS, "%s must be an unsigned integer" % name)
    if isinstance(value, str) and value.isdigit() and value.isascii():
        value = int(value)
    if not isinstance(value, int) or value < 0 or value > limit:
        raise RpcError(INVALID_PARAMS, "%s must be an unsigned integer" % name)
    return value


def _param(params, index, name):
    if not isinstance(params, list) or len(params) <= index:
        raise RpcError(INVALID_PARAMS, "missing parameter %s" % name)
    return params[index]


def _hex_bytes(text, name):
    if not isinstance(text, str):
        raise RpcError(INVALID_PARAMS, "%s must be hex text" % name)
    body = text[2:] if text.startswith("0x") else text
    try:
        return bytes.fromhex(body)
    except ValueError:
        raise RpcError(INVALID_PARAMS, "%s must be hex text" % name) from None


def _read_string(data, offset):
    if offset + 4 > len(data):
        raise ValueError("truncated")
    length = int.from_bytes(data[offset:offset + 4], "big")
    end = offset + 4 + length
    if end > len(data):
        raise ValueError("truncated")
    return data[offset + 4:end].decode("utf-8"), end


def _encode_string(text):
    raw = text.encode("utf-8")
    return len(raw).to_bytes(4, "big") + raw


def decode_kv_call(data):
    """('set', key, value) or ('get', key); ValueError for anything else."""
    selector, offset = data[:4], 4
    if selector == SEL_SET:
        key, offset = _read_string(data, offset)
        value, offset = _read_string(data, offset)
        call = ("set", key, value)
    elif selector == SEL_GET:
        key, offset = _read_string(data, offset)
        call = ("get", key)
    else:
        raise ValueError("unknown method selector")
    if offset != len(data):
        raise ValueError("trailing bytes")
    return call


class Chain:
    def __init__(self, finality_depth, base_fee):
        self.lock = threading.Lock()
        self.finality_depth = finality_depth
        self.base_fee = base_fee
        self.funded = {}
        self.blocks = [self._block(0, GENESIS_HASH, "0x" + "00" * 32, [])]
        self.mempool = []  # hashes, in arrival order
        self.txs = {}  # hash -> record
        self.reorgs = 0
        self.stall_ms = 0
        self.garbage = "off"
        self.list_page_cap = 0   # a node that gives at most this many per tx.listByAddress page (0: no cap)
        self.missing = set()     # methods this node answers "Method not found" to
        self.unindexed = set()   # hashes its lookups by hash do not find
        self.stale = {}          # hash -> the record its lookups by hash keep answering
        self.version = 0  # moves on every change to what tx.listByAddress lists or its order
        self._listed = {}  # address -> (version, records newest first)
        self._replay()

    # -- state ---------------------------------------------------------------------------

    @staticmethod
    def _block(height, block_hash, parent, txs):
        return {"height": height, "hash": block_hash, "parent_hash": parent,
                "timestamp": int(time.time()), "transactions": list(txs)}

    def _replay(self):
        self.balances = dict(self.funded)
        self.nonces = {}
        self.storage = {}
        for block in self.blocks[1:]:
            for tx_hash in block["transactions"]:
                self._apply(self.txs[tx_hash])

    def _apply(self, record):
        tx = record["tx"]
        sender = tx["from"]
        cost = tx["amount"] + tx["gas_limit"] * self.base_fee
        self.balances[sender] = self.balances.get(sender, 0) - cost
        self.balances[tx["to"]] = self.balances.get(tx["to"], 0) + tx["amount"]
        self.nonces[sender] = self.nonces.get(sender, 0) + 1
        call = record.get("call")
        if call and call[0] == "set":
            self.storage[call[1]] = call[2]

    def _mempool_from(self, address):
        return [self.txs[h] for h in self.mempool if self.txs[h]["tx"]["from"] == address]

    def pending_nonce(self, address):
        pending = self._mempool_from(address)
        if pending:
            return max(r["tx"]["nonce"] for r in pending) + 1
        return self.nonces.get(address, 0)

    def spendable(self, address):
        reserved = sum(r["tx"]["amount"] + r["tx"]["gas_limit"] * r["tx"]["max_fee"] for r in self._mempool_from(address))
        return self.balances.get(address, 0) - reserved

    def head(self):
        return self.blocks[-1]

    # -- blocks --------------------------------------------------------------------------

    def _next_hash(self, height):
        seed = "%d:%d:%s:%f" % (height, self.reorgs, self.head()["hash"], time.time())
        return "0x" + hashlib.sha3_256(seed.encode("ascii")).hexdigest()

    def mine(self):
        height = len(self.blocks)
        included = []
        # In nonce order, so that a gap filled late lets what waited behind it in too.
        for tx_hash in sorted(self.mempool, key=lambda h: self.txs[h]["tx"]["nonce"]):
            record = self.txs[tx_hash]
            tx = record["tx"]
            if tx.get("valid_until") is not None and height > tx["valid_until"]:
                self._finish(tx_hash, "rejected", "expired: valid until height %d" % tx["valid_until"])
                continue
            if tx.get("valid_after") is not None and height < tx["valid_after"]:
                continue
            expected = self.nonces.get(tx["from"], 0)
            if tx["nonce"] < expected:
                self._finish(tx_hash, "rejected", "nonce too low")
                continue
            if tx["nonce"] > expected:
                continue
            if self.balances.get(tx["from"], 0) < tx["amount"] + tx["gas_limit"] * self.base_fee:
                self._finish(tx_hash, "rejected", "insufficient funds")
                continue
            self._apply(record)
            self.mempool.remove(tx_hash)
            record["state"] = "included"
            included.append(tx_hash)
        block = self._block(height, self._next_hash(height), self.head()["hash"], included)
        self.blocks.append(block)
        self.version += 1
        for tx_hash in included:
            self.txs[tx_hash]["block"] = height
            self.txs[tx_hash]["block_hash"] = block["hash"]
            self.txs[tx_hash]["time"] = block["timestamp"]
        return block

    def _finish(self, tx_hash, state, reason):
        if tx_hash in self.mempool:
            self.mempool.remove(tx_hash)
        record = self.txs[tx_hash]
        record["state"] = state
        record["reason"] = reason
        self.version += 1
        record.pop("block", None)
        record.pop("block_hash", None)

    def reorg(self, depth, requeue, first=()):
        if depth < 1 or depth >= len(self.blocks):
            raise RpcError(INVALID_PARAMS, "depth must be between 1 and the head height")
        old_head = self.head()
        removed = self.blocks[-depth:]
        del self.blocks[-depth:]
        self.reorgs += 1
        self.version += 1
        moved = [h for block in removed for h in block["transactions"]]
        for tx_hash in moved:
            record = self.txs[tx_hash]
            record.pop("block", None)
            record.pop("block_hash", None)
            if requeue:
                record["state"] = "pending"
            else:
                record["state"] = "reorged_out"
                record["reason"] = "removed by a reorganisation"
        self._replay()
        if requeue:
            self.mempool = moved + self.mempool
        if first:
            kept = list(self.mempool)
            # Admitted against the chain below the fork, before the requeued ones count.
            self.mempool = []
            try:
                taken = [self.submit(raw)["tx_hash"] for raw in first]
            except RpcError:
                self.mempool = kept
                raise
            self.mempool = taken + [h for h in kept if h not in taken]
        # Replacement blocks carry only what is still valid; requeued transactions come back
        # in the first of them, at a new block hash.
        for _ in range(depth):
            self.mine()
        return {"old_head": self._head_object(old_head), "new_head": self._head_object(self.head())}

    # -- transactions --------------------------------------------------------------------

    def submit(self, raw_hex):
        raw = _hex_bytes(raw_hex, "raw transaction")
        tx_hash = "0x" + hashlib.sha3_256(raw).hexdigest()
        try:
            envelope = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise RpcError(BAD_TRANSACTION, "raw transaction is not a signed transaction object") from None
        if not isinstance(envelope, dict) or not isinstance(envelope.get("tx"), dict):
            raise RpcError(BAD_TRANSACTION, "raw transaction has no 'tx' object")
        signature = envelope.get("signature")
        if not isinstance(signature, str) or not signature:
            raise RpcError(BAD_TRANSACTION, "raw transaction is not signed")
        tx = self._check_form(envelope["tx"])
        if tx_hash in self.txs:
            raise RpcError(ALREADY_KNOWN, "transaction already known")
        call = None
        if tx["to"] == KV_CONTRACT_ADDRESS and tx["data"]:
            try:
                call = decode_kv_call(bytes.fromhex(tx["data"]))
            except ValueError as error:
                raise RpcError(CONTRACT_FAILED, "contract call rejected: %s" % error) from None
        if tx["max_fee"] < self.base_fee:
            raise RpcError(BAD_TRANSACTION, "max fee %d is below the base fee %d" % (tx["max_fee"], self.base_fee))
        expected = self.pending_nonce(tx["from"])
        # The next nonce, or one below it that the chain has not used and nothing in the
        # mempool holds (a transfer dropped from it left a gap).
        held = {r["tx"]["nonce"] for r in self._mempool_from(tx["from"])}
        if tx["nonce"] > expected or tx["nonce"] < self.nonces.get(tx["from"], 0) or tx["nonce"] in held:
            raise RpcError(BAD_NONCE, "bad nonce: expected %d, got %d" % (expected, tx["nonce"]))
        needed = tx["amount"] + tx["gas_limit"] * tx["max_fee"]
        available = self.spendable(tx["from"])
        if available < needed:
            raise RpcError(INSUFFICIENT_FUNDS, "insufficient funds: available %d, needed %d" % (max(available, 0), needed))
        if tx.get("valid_until") is not None and tx["valid_until"] < len(self.blocks):
            raise RpcError(BAD_TRANSACTION, "transaction expired: valid until height %d" % tx["valid_until"])
        self.txs[tx_hash] = {"hash": tx_hash, "tx": tx, "raw": raw.hex(), "state": "pending",
                             "call": call, "time": int(time.time()), "reason": ""}
        self.mempool.append(tx_hash)
        self.version += 1
        return {"tx_hash": tx_hash, "status": "mempool_accepted", "mempool_admitted": True}

    @staticmethod
    def _check_form(raw_tx):
        tx = {}
        if "chain_id" in raw_tx and raw_tx["chain_id"] != CHAIN_ID:
            raise RpcError(BAD_TRANSACTION, "wrong chain id")
        for key in ("from", "to"):
            value = raw_tx.get(key)
            if not isinstance(value, str) or not value.startswith("quor1"):
                raise RpcError(BAD_TRANSACTION, "'%s' is not an address" % key)
            tx[key] = value
        tx["amount"] = _uint(raw_tx.get("amount"), "amount")
        tx["nonce"] = _uint(raw_tx.get("nonce"), "nonce")
        tx["gas_limit"] = _uint(raw_tx.get("gas_limit", 21000), "gas_limit", 1 << 32)
        tx["max_fee"] = _uint(raw_tx.get("max_fee"), "max_fee")
        if tx["gas_limit"] < 21000:
            raise RpcError(BAD_TRANSACTION, "gas limit below 21000")
        data = raw_tx.get("data", "") or ""
        tx["data"] = _hex_bytes(data, "data").hex()
        for key in ("valid_after", "valid_until"):
            if raw_tx.get(key) is not None:
                tx[key] = _uint(raw_tx[key], key)
        return tx

    def seed_history(self, sender, receiver, count):
        """`count` transfers of 1 base unit from `sender` to `receiver`, funded and mined
        in one new block, without going through the mempool."""
        height = len(self.blocks)
        hashes = []
        nonce = self.pending_nonce(sender)
        # The signed form of tx.sendRawTransaction, written out directly: json.dumps per
        # transfer would make a long history slow to seed.
        template = ('{"algorithm_id": 0, "public_key": "00", "signature": "00", "tx": {"amount": 1, '
                    '"chain_id": %d, "data": "", "from": %s, "gas_limit": 21000, "max_fee": %d, "nonce": %%d, '
                    '"to": %s}}' % (CHAIN_ID, json.dumps(sender), self.base_fee, json.dumps(receiver)))
        for i in range(count):
            tx = {"chain_id": CHAIN_ID, "from": sender, "to": receiver, "amount": 1, "nonce": nonce + i,
                  "gas_limit": 21000, "max_fee": self.base_fee, "data": ""}
            raw = (template % (nonce + i)).encode("utf-8")
            tx_hash = "0x" + hashlib.sha3_256(raw).hexdigest()
            self.txs[tx_hash] = {"hash": tx_hash, "tx": tx, "raw": raw.hex(), "state": "included",
                                 "call": None, "time": int(time.time()), "reason": ""}
            hashes.append(tx_hash)
        self.funded[sender] = self.funded.get(sender, 0) + count * (1 + 21000 * self.base_fee)
        self.balances[sender] = self.balances.get(sender, 0) + count * (1 + 21000 * self.base_fee)
        block = self._block(height, self._next_hash(height), self.head()["hash"], hashes)
        for tx_hash in hashes:
            record = self.txs[tx_hash]
            self._apply(record)
            record.update({"block": height, "block_hash": block["hash"], "time": block["timestamp"]})
        self.blocks.append(block)
        self.version += 1
        return self._head_object(block)

    def listed_for(self, address):
        """The records of `address`, newest first; kept until the chain changes, so that
        paging through a long history sorts it once."""
        cached = self._listed.get(address)
        if cached is None or cached[0] != self.version:
            records = [r for r in self.txs.values() if address in (r["tx"]["from"], r["tx"]["to"])]
            records.sort(key=lambda r: (r["time"], r.get("block", 1 << 62)), reverse=True)
            cached = (self.version, records)
            self._listed[address] = cached
        return cached[1]

    def confirmations(self, record):
        if "block" not in record:
            return 0
        return self.head()["height"] - record["block"] + 1

    def lookup(self, tx_hash):
        """The record a lookup by hash finds, if any."""
        if tx_hash in self.unindexed:
            return None
        return self.stale.get(tx_hash) or self.txs.get(tx_hash)

    def status(self, tx_hash, record=None):
        record = record or self.lookup(tx_hash)
        if record is None:
            return {"tx_hash": tx_hash, "status": "not_found"}
        out = {"tx_hash": tx_hash}
        if "block" in record:
            confirmations = self.confirmations(record)
            final = confirmations >= self.finality_depth
            out.update({"status": "finalized" if final else "confirmed", "finalized": final,
                        "included_height": record["block"], "included_in_block_hash": record["block_hash"],
                        "confirmations": confirmations})
        else:
            out.update({"status": record["state"], "finalized": False, "confirmations": 0})
            if record.get("reason"):
                out["reason"] = record["reason"]
        return out

    def tx_object(self, record):
        tx = record["tx"]
        out = {"hash": record["hash"], "from": tx["from"], "to": tx["to"], "amount": str(tx["amount"]),
               "nonce": tx["nonce"], "gas_limit": tx["gas_limit"], "max_fee": tx["max_fee"],
               "fee": str(tx["gas_limit"] * self.base_fee), "data": tx["data"], "timestamp": record["time"],
               "raw": record["raw"]}
        for key in ("valid_after", "valid_until"):
            if key in tx:
                out[key] = tx[key]
        if "block" in record:
            out["blockHash"] = record["block_hash"]
            out["blockNumber"] = record["block"]
        status = self.status(record["hash"], record)
        out["status"] = status["status"]
        out["confirmations"] = status["confirmations"]
        if record.get("reason"):
            out["reason"] = record["reason"]
        return out

    @staticmethod
    def _head_object(block):
        return {"height": block["height"], "hash": block["hash"], "parent_hash": block["parent_hash"],
                "timestamp": block["timestamp"]}

    def forget(self, tx_hash):
        """A node that no longer knows the transaction: restarted, or another node behind
        the same address. One in a block cannot be forgotten."""
        record = self.txs.get(tx_hash)
        if record is None or "block" in record:
            raise RpcError(NOT_FOUND, "transaction is unknown or in a block")
        if tx_hash in self.mempool:
            self.mempool.remove(tx_hash)
        del self.txs[tx_hash]
        self.version += 1
        return True

    def drop(self, tx_hash):
        if tx_hash not in self.mempool:
            raise RpcError(NOT_FOUND, "transaction is not in the mempool")
        self._finish(tx_hash, "dropped", "dropped from the mempool")
        return True

    # -- methods -------------------------------------------------------------------------

    def call(self, method, params):
        handler = METHODS.get(method) if method not in self.missing else None
        if handler is None:
            raise RpcError(-32601, "Method not found")
        with self.lock:
            return handler(self, params if params is not None else [])


def _balance(chain, params):
    address = _param(params, 0, "address")
    tag = params[1] if len(params) > 1 else "latest"
    value = chain.spendable(address) if tag == "pending" else chain.balances.get(address, 0)
    return str(max(value, 0))


def _nonce(chain, params):
    address = _param(params, 0, "address")
    tag = params[1] if len(params) > 1 else "latest"
    return chain.pending_nonce(address) if tag == "pending" else chain.nonces.get(address, 0)


def _block_by_number(chain, params):
    try:
        height = int(str(_param(params, 0, "height")), 0)
    except ValueError:
        raise RpcError(INVALID_PARAMS, "height must be a number") from None
    if height < 0 or height >= len(chain.blocks):
        return None
    block = dict(chain.blocks[height])
    if len(params) > 1 and params[1] is True:
        block["transactions"] = [chain.tx_object(chain.txs[h]) for h in block["transactions"]]
    block["number"] = block["height"]
    return block


def _params_object(chain, params):
    return {"chain_id": CHAIN_ID, "min_gas_price": chain.base_fee, "base_fee": chain.base_fee,
            "gas_limit": 21000, "finality_depth": chain.finality_depth,
            "kv_contract": KV_CONTRACT_ADDRESS}


def _tx_by_hash(chain, params):
    record = chain.lookup(_param(params, 0, "hash"))
    return None if record is None else chain.tx_object(record)


def _list_by_address(chain, params):
    address = _param(params, 0, "address")
    limit = _uint(params[1], "limit") if len(params) > 1 else 1000
    offset = _uint(params[2], "offset") if len(params) > 2 else 0
    if chain.list_page_cap:
        limit = min(limit, chain.list_page_cap)
    records = chain.listed_for(address)
    return [chain.tx_object(r) for r in records[offset:offset + limit]]


def _seed_history(chain, params):
    sender, receiver = _param(params, 0, "from"), _param(params, 1, "to")
    for value in (sender, receiver):
        if not isinstance(value, str) or not value.startswith("quor1"):
            raise RpcError(INVALID_PARAMS, "from and to must be addresses")
    return chain.seed_history(sender, receiver, _uint(_param(params, 2, "count"), "count", 1000000))


def _contract_call(chain, params):
    request = _param(params, 0, "call")
    if not isinstance(request, dict):
        raise RpcError(INVALID_PARAMS, "call must be an object")
    if request.get("to") != KV_CONTRACT_ADDRESS:
        raise RpcError(CONTRACT_FAILED, "no contract at that address")
    try:
        call = decode_kv_call(_hex_bytes(request.get("data", ""), "data"))
    except ValueError as error:
        raise RpcError(CONTRACT_FAILED, "contract call rejected: %s" % error) from None
    if call[0] != "get":
        raise RpcError(CONTRACT_FAILED, "set() changes state; send it as a transaction")
    value = chain.storage.get(call[1], "")
    return {"data": "0x" + _encode_string(value).hex(), "block_height": chain.head()["height"]}


def _fund(chain, params):
    address = _param(params, 0, "address")
    if not isinstance(address, str) or not address:
        raise RpcError(INVALID_PARAMS, "address must be text")
    amount = _uint(_param(params, 1, "amount"), "amount")
    chain.funded[address] = chain.funded.get(address, 0) + amount
    chain.balances[address] = chain.balances.get(address, 0) + amount
    return str(chain.balances[address])


def _mine(chain, params):
    count = _uint(params[0], "count", 10000) if params else 1
    for _ in range(count):
        chain.mine()
    return Chain._head_object(chain.head())


def _reorg(chain, params):
    depth = _uint(_param(params, 0, "depth"), "depth", 1 << 31)
    options = params[1] if len(params) > 1 and isinstance(params[1], dict) else {}
    first = options.get("first") or []
    if not isinstance(first, list):
        raise RpcError(INVALID_PARAMS, "first must be a list of raw transactions")
    return chain.reorg(depth, options.get("requeue") is True, first)


def _set_stall(chain, params):
    chain.stall_ms = _uint(_param(params, 0, "ms"), "ms", 3600 * 1000)
    return True


def _set_garbage(chain, params):
    mode = _param(params, 0, "mode")
    if mode not in ("off", "text", "truncated", "empty"):
        raise RpcError(INVALID_PARAMS, "mode must be off, text, truncated or empty")
    chain.garbage = mode
    return True


def _set_missing(chain, params):
    names = _param(params, 0, "methods")
    if not isinstance(names, list) or not all(isinstance(n, str) and not n.startswith("test.") for n in names):
        raise RpcError(INVALID_PARAMS, "methods must be a list of node method names")
    chain.missing = set(names)
    return True


def _unindex(chain, params):
    hashes = _param(params, 0, "hashes")
    if not isinstance(hashes, list) or not all(isinstance(h, str) for h in hashes):
        raise RpcError(INVALID_PARAMS, "hashes must be a list of transaction hashes")
    chain.unindexed = set(hashes)
    return True


def _stale_lookups(chain, params):
    hashes = _param(params, 0, "hashes")
    if not isinstance(hashes, list) or not all(isinstance(h, str) for h in hashes):
        raise RpcError(INVALID_PARAMS, "hashes must be a list of transaction hashes")
    chain.stale = {h: json.loads(json.dumps(chain.txs[h])) for h in hashes if h in chain.txs}
    return True


def _set_list_page_cap(chain, params):
    chain.list_page_cap = _uint(_param(params, 0, "cap"), "cap", 1000000)
    return True


METHODS = {
    "chain.getChainId": lambda chain, params: CHAIN_ID,
    "chain.getHead": lambda chain, params: Chain._head_object(chain.head()),
    "chain.getBlockByNumber": _block_by_number,
    "chain.getParams": _params_object,
    "sync.getStatus": lambda chain, params: False,
    "state.getBalance": _balance,
    "state.getNonce": _nonce,
    "tx.sendRawTransaction": lambda chain, params: chain.submit(_param(params, 0, "raw transaction")),
    "tx.getStatus": lambda chain, params: chain.status(_param(params, 0, "hash")),
    "tx.getTransactionByHash": _tx_by_hash,
    "tx.listByAddress": _list_by_address,
    "contract.call": _contract_call,
    "test.fund": _fund,
    "test.mine": _mine,
    "test.seedHistory": _seed_history,
    "test.dropTx": lambda chain, params: chain.drop(_param(params, 0, "hash")),
    "test.forgetTx": lambda chain, params: chain.forget(_param(params, 0, "hash")),
    "test.reorg": _reorg,
    "test.setStall": _set_stall,
    "test.setGarbage": _set_garbage,
    "test.setMissing": _set_missing,
    "test.setListPageCap": _set_list_page_cap,
    "test.unindex": _unindex,
    "test.staleLookups": _stale_lookups,
}


def _reply(request_id, result=None, error=None):
    body = {"jsonrpc": "2.0", "id": request_id}
    if error is not None:
        body["error"] = {"code": error.code, "message": error.message}
    else:
        body["result"] = result
    return json.dumps(body).encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    chain = None

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._send(405, b"POST only\n", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length > 0 else b""
        if self.path.split("?")[0] != "/rpc":
            self._send(404, b"not found\n", "text/plain")
            return
        try:
            request = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self._send(200, _reply(None, error=RpcError(-32700, "Parse error")))
            return
        if not isinstance(request, dict) or not isinstance(request.get("method"), str):
            self._send(200, _reply(None, error=RpcError(-32600, "Invalid Request")))
            return
        method = request["method"]
        chain = self.chain
        if not method.startswith("test."):
            if chain.stall_ms:
                time.sleep(chain.stall_ms / 1000.0)
            if chain.garbage == "text":
                self._send(200, b"<html>garbage</html>\n", "text/html")
                return
            if chain.garbage == "truncated":
                self._send(200, b'{"jsonrpc":"2.0","id":1,"result":{"hei')
                return
            if chain.garbage == "empty":
                self._send(200, b"")
                return
        try:
            body = _reply(request.get("id"), chain.call(method, request.get("params")))
        except RpcError as error:
            body = _reply(request.get("id"), error=error)
        except Exception as error:  # noqa: BLE001 - a node answers, it does not die
            body = _reply(request.get("id"), error=RpcError(-32603, "internal error: %s" % type(error).__name__))
        self._send(200, body)


def _mine_on_timer(chain, interval_ms):
    while True:
        time.sleep(interval_ms / 1000.0)
        with chain.lock:
            chain.mine()


def _exit_on_stdin_eof():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except OSError:
        pass
    os._exit(0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--block-interval-ms", type=int, default=0)
    parser.add_argument("--finality-depth", type=int, default=10)
    parser.add_argument("--base-fee", type=int, default=1)
    parser.add_argument("--watch-stdin", action="store_true")
    options = parser.parse_args(argv)
    if options.finality_depth < 1 or options.base_fee < 1 or options.block_interval_ms < 0:
        parser.error("--finality-depth and --base-fee must be positive, --block-interval-ms not negative")

    chain = Chain(options.finality_depth, options.base_fee)
    handler = type("BoundHandler", (Handler,), {"chain": chain})
    server = ThreadingHTTPServer(("127.0.0.1", options.port), handler)
    server.daemon_threads = True
    print("listening http://127.0.0.1:%d/rpc" % server.server_address[1], flush=True)
    if options.block_interval_ms > 0:
        threading.Thread(target=_mine_on_timer, args=(chain, options.block_interval_ms), daemon=True).start()
    if options.watch_stdin:
        threading.Thread(target=_exit_on_stdin_eof, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
