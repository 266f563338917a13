"""The backend's network operations: JSON-RPC 2.0 over HTTP(S) to the request's "rpc_url".

Transactions are signed with the stand-in scheme: the signature is HMAC-SHA3-256 of the
canonical transaction text under the account's secret key. No post-quantum scheme is
involved. The signed transaction travels as hex of the UTF-8 JSON object
{"tx": {...}, "public_key": hex, "algorithm_id": n, "signature": hex}.

Amounts in requests are QVL as decimal text with at most 9 decimals; they are turned into
whole base units (1 QVL = 10^9) without ever passing through a float.
"""

import hashlib
import hmac
import json

from quorvel import contract_abi

BASE_UNITS_PER_QVL = 10 ** 9
MAX_BASE_UNITS = (1 << 64) - 1
TRANSFER_GAS_LIMIT = 21000
RPC_TIMEOUT_SECONDS = 8

# Node words for a transaction in no block yet, in a block, and out for good.
_PENDING_WORDS = ("pending", "pending_mempool", "mempool_accepted", "broadcast")
_INCLUDED_WORDS = ("confirmed", "included", "included_block", "in_block_pending_confirm", "instant_confirmed",
                   "mined", "finalized", "final", "success", "succeeded", "applied")
_FINAL_WORDS = ("finalized", "final", "success", "succeeded", "applied")
_FAILED_WORDS = ("failed", "rejected", "dropped", "evicted", "reorged_out", "reorged")

# A node reply is read up to this size and no further; long lists come in pages.
MAX_REPLY_BYTES = 16 * 1024 * 1024
# Transactions asked for per tx.listByAddress page; halved while a page is too long to read.
_HISTORY_PAGE = 5000
# Pages in a row of nothing new that a list moving on while it is read can give.
_STALE_PAGES = 3

# History status filter -> the node words it matches.
_STATUS_FILTERS = {
    "broadcast": _PENDING_WORDS,
    "mempool_accepted": _PENDING_WORDS,
    "pending": _PENDING_WORDS,
    "confirmed": _INCLUDED_WORDS,
    "success": _FINAL_WORDS,
    "failed": _FAILED_WORDS,
}
_DIRECTIONS = ("incoming", "outgoing", "self")


# How far a failed send got: "not_sent" (nothing went to the node), "refused" (the node
# answered with a refusal) or "unknown" (the request may have reached the node).
NOT_SENT = "not_sent"
REFUSED = "refused"
UNKNOWN = "unknown"
ALREADY_KNOWN = -32012
# The request could not be read, or the node refused to admit the transfer: insufficient
# funds, bad nonce, bad transaction, contract rejected.
ADMISSION_REFUSALS = frozenset((-32700, -32600, -32601, -32602, -32010, -32011, -32013, -32015))


class ChainError(Exception):
    def __init__(self, message, details="", code=None):
        Exception.__init__(self, message)
        self.message = message
        self.details = details
        self.code = code  # the node's error code when the node answered with a refusal
        self.outcome = NOT_SENT
        self.tx_hash = ""


class ReplyTooLong(ChainError):
    """A node reply past MAX_REPLY_BYTES: unreadable, but a shorter page may do."""


# ---------------------------------------------------------------------------------------
# Arguments


def _text(args, name, required=True):
    value = args.get(name)
    if value is None and not required:
        return None
    if not isinstance(value, str):
        raise ChainError("Argument '%s' must be a string." % name)
    return value


def _whole(args, name, minimum=0, maximum=MAX_BASE_UNITS):
    """An optional whole-number argument (JSON integer); None when absent."""
    value = args.get(name)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise ChainError("Argument '%s' must be a whole number." % name)
    if not minimum <= value <= maximum:
        raise ChainError("Argument '%s' is out of range (%d to %d)." % (name, minimum, maximum))
    return value


def parse_qvl(text):
    """Base units of a QVL amount written as digits with an optional point and at most 9
    decimals; ChainError for anything else or a value past 64 bits."""
    if not isinstance(text, str):
        raise ChainError("Argument 'amount' must be QVL as decimal text.")
    whole, point, fraction = text.partition(".")
    digits = whole + fraction
    if (not digits or not digits.isascii() or not digits.isdigit() or (point and not fraction)
            or len(fraction) > 9 or len(whole) > 20):
        raise ChainError("Amount '%s' is not a QVL amount (digits, one optional point, at most 9 decimals)."
                         % text[:40])
    value = int(whole or "0") * BASE_UNITS_PER_QVL + int(fraction.ljust(9, "0") or "0")
    if value > MAX_BASE_UNITS:
        raise ChainError("Amount '%s' is larger than any balance can be." % text[:40])
    return value


def format_qvl(base_units):
    sign = "-" if base_units < 0 else ""
    whole, fraction = divmod(abs(base_units), BASE_UNITS_PER_QVL)
    return "%s%d.%09d" % (sign, whole, fraction)


def _address(args, name):
    from pq.py.address import is_account_address

    value = _text(args, name)
    if not is_account_address(value):
        raise ChainError("Argument '%s' is not a valid Quorvel address." % name)
    return value


def _hex_arg(args, name):
    value = _text(args, name, required=False) or ""
    try:
        return contract_abi.hex_bytes(value, name)
    except contract_abi.AbiError as error:
        raise ChainError(error.message) from None


def _abi_call(args):
    try:
        data, text = contract_abi.encode_call(args.get("abi"), args.get("method"), _call_args(args))
    except contract_abi.AbiError as error:
        raise ChainError(error.message) from None
    return data, text


def _call_args(args):
    value = args.get("args", [])
    if not isinstance(value, (list, dict)):
        raise ChainError("Argument 'args' must be a list or an object.")
    return value


# ---------------------------------------------------------------------------------------
# JSON-RPC


class Node:
    """One node endpoint; every call is a fresh HTTP POST with a time limit."""

    def __init__(self, args):
        from urllib.parse import urlsplit, urlunsplit

        url = args.get("rpc_url")
        if not isinstance(url, str) or not url.strip():
            raise ChainError("No node address ('rpc_url') was given.")
        parts = urlsplit(url.strip())
        # Only a node: file: or ftp: addresses would have urllib read something else.
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ChainError("The node address must be an http or https URL.")
        self.auth = None
        if parts.username is not None:
            import base64
            from urllib.parse import unquote

            pair = "%s:%s" % (unquote(parts.username), unquote(parts.password or ""))
            self.auth = "Basic " + base64.b64encode(pair.encode("utf-8")).decode("ascii")
        netloc = parts.hostname if ":" not in parts.hostname else "[%s]" % parts.hostname
        if parts.port is not None:
            netloc += ":%d" % parts.port
        self.url = urlunsplit((parts.scheme, netloc, parts.path or "/", parts.query, ""))
        self.shown = urlunsplit((parts.scheme, netloc, parts.path or "/", "", ""))  # no credentials
        self.loopback = parts.hostname in ("127.0.0.1", "localhost", "::1")
        self.next_id = 1

    def call(self, method, params):
        import socket
        import urllib.error
        import urllib.request

        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params},
                          allow_nan=False).encode("utf-8")
        self.next_id += 1
        request = urllib.request.Request(self.url, data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
        if self.auth:
            request.add_header("Authorization", self.auth)
        handlers = [urllib.request.ProxyHandler({})] if self.loopback else []
        opener = urllib.request.build_opener(*handlers)
        try:
            with opener.open(request, timeout=RPC_TIMEOUT_SECONDS) as response:
                data = response.read(MAX_REPLY_BYTES + 1)
        except urllib.error.HTTPError as error:
            raise ChainError("The node at %s answered HTTP %d to %s." % (self.shown, error.code, method)) from None
        except (socket.timeout, TimeoutError):
            raise ChainError("The node at %s did not answer %s within %d seconds."
                             % (self.shown, method, RPC_TIMEOUT_SECONDS)) from None
        except (urllib.error.URLError, OSError, ValueError) as error:
            reason = getattr(error, "reason", None) or error
            if isinstance(reason, (socket.timeout, TimeoutError)):
                raise ChainError("The node at %s did not answer %s within %d seconds."
                                 % (self.shown, method, RPC_TIMEOUT_SECONDS)) from None
            text = getattr(reason, "strerror", None) or str(reason) or type(reason).__name__
            raise ChainError("Cannot reach the node at %s." % self.shown, text) from None
        if len(data) > MAX_REPLY_BYTES:
            raise ReplyTooLong("The node at %s gave an unreadable answer to %s." % (self.shown, method),
                               "The answer is longer than %d bytes." % MAX_REPLY_BYTES)
        return self._result(method, data)

    def _result(self, method, data):
        from quorvel._json_fast import loads

        try:
            reply = loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            reply = None
        if not isinstance(reply, dict) or ("result" not in reply and "error" not in reply):
            raise ChainError("The node at %s gave an unreadable answer to %s." % (self.shown, method))
        error = reply.get("error")
        if error is not None:
            error = error if isinstance(error, dict) else {}
            text = error.get("message") if isinstance(error.get("message"), str) else "no reason given"
            code = error.get("code")
            raise ChainError("The node refused %s: %s" % (method, text),
                             "JSON-RPC error %s" % code if isinstance(code, int) else "",
                             code if isinstance(code, int) and not isinstance(code, bool) else -1)
        return reply.get("result")

    # Typed answers; a value of the wrong shape is an unreadable answer, never a guess.

    def number(self, method, params, minimum=0, maximum=MAX_BASE_UNITS):
        value = _node_number(self.call(method, params))
        if value is None or not minimum <= value <= maximum:
            raise ChainError("The node at %s gave no usable number for %s." % (self.shown, method))
        return value

    def obj(self, method, params, allow_null=False):
        value = self.call(method, params)
        if value is None and allow_null:
            return None
        if not isinstance(value, dict):
            raise ChainError("The node at %s gave an unreadable answer to %s." % (self.shown, method))
        return value


def _node_number(value):
    """A whole number from a JSON integer, decimal text or "0x" hex text; else None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, str) and 0 < len(value) <= 80:
        text = value.strip()
        # int() also reads non-ASCII digits such as "１", which no node sends.
        if not text.isascii():
            return None
        try:
            if text.startswith("0x"):
                return int(text[2:], 16) if text[2:] and text[2:].isalnum() else None
            return int(text) if text.lstrip("-").isdigit() else None
        except ValueError:
            return None
    return None


def _check_chain(node, args):
    """The chain id to sign for: the request's, which must be the node's."""
    chain_id = node.call("chain.getChainId", [])
    if isinstance(chain_id, dict):
        chain_id = chain_id.get("chainId", chain_id.get("chain_id"))
    chain_id = _node_number(chain_id)
    if chain_id is None:
        raise ChainError("The node at %s gave no usable chain id." % node.shown)
    wanted = _whole(args, "chain_id", minimum=-(1 << 63), maximum=(1 << 63) - 1)
    if wanted is not None and wanted != chain_id:
        raise ChainError("Chain id %d does not match the node's chain id %d." % (wanted, chain_id))
    return chain_id


def _base_fee(node):
    params = node.obj("chain.getParams", [])
    for holder in (params, params.get("fees"), params.get("block"), params.get("mempool")):
        if isinstance(holder, dict):
            for key in ("min_gas_price", "minGasPrice", "base_fee"):
                value = _node_number(holder.get(key))
                if value is not None and 0 < value <= MAX_BASE_UNITS:
                    return value
    raise ChainError("The node at %s gave no base fee." % node.shown)


# ---------------------------------------------------------------------------------------
# Signing and submission


def _signer(wallets, address):
    for entry in wallets:
        if entry.get("address") == address:
            secret = entry.get("secret_key_hex")
            public = entry.get("public_key_hex")
            if not isinstance(secret, str) or not isinstance(public, str):
                break
            try:
                return bytes.fromhex(secret), public, entry.get("algorithm_id")
            except ValueError:
                break
    raise ChainError("The sending address is not an account of this wallet store with a usable key.")


def _canonical(tx):
    return json.dumps(tx, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False).encode("ascii")


def _sign(tx, secret, public_hex, alg_id):
    signature = hmac.new(secret, _canonical(tx), hashlib.sha3_256).hexdigest()
    envelope = {"tx": tx, "public_key": public_hex, "algorithm_id": alg_id, "signature": signature}
    return _canonical(envelope)


def _unknown_outcome(message, tx_hash):
    error = ChainError(message)
    error.outcome, error.tx_hash = UNKNOWN, tx_hash
    return error


def _same_hash(named, tx_hash):
    """Whether the node's text names `tx_hash` ("0x" and letter case aside)."""
    text = named.strip().lower()
    return (text[2:] if text.startswith("0x") else text) == tx_hash[2:]


_ENDED_WORDS = frozenset(("failed", "rejected", "dropped", "evicted", "reorged_out", "reorged"))


def _refuse_if_known_dropped(node, tx_hash):
    """The node's "already known" for a transfer it has ended is its refusal to take it again."""
    try:
        status = node.call("tx.getTransactionByHash", [tx_hash])
    except ChainError:
        return  # what it holds cannot be told: as before, an earlier attempt may have got there
    if not isinstance(status, dict) or status.get("blockHash") or status.get("blockNumber") is not None:
        return
    word = status.get("status")
    if not isinstance(word, str) or word.strip().lower() not in _ENDED_WORDS:
        return
    reason = status.get("reason") if isinstance(status.get("reason"), str) and status.get("reason") else word
    error = ChainError("The node refused tx.sendRawTransaction: it already knows this transfer and will not "
                       "include it (%s)." % reason.strip()[:200])
    error.outcome, error.tx_hash = REFUSED, tx_hash
    raise error


def _submit(node, wallets, args, to_address, amount, data, gas_limit):
    from_address = _address(args, "from_address")
    secret, public_hex, alg_id = _signer(wallets, from_address)
    chain_id = _check_chain(node, args)
    max_fee = _whole(args, "max_fee", minimum=1)
    if max_fee is None:
        max_fee = _base_fee(node)
    nonce = _whole(args, "nonce")
    if nonce is None:
        nonce = node.number("state.getNonce", [from_address, "pending"])
    tx = {"chain_id": chain_id, "from": from_address, "to": to_address, "amount": str(amount), "nonce": nonce,
          "gas_limit": gas_limit, "max_fee": max_fee, "data": data.hex()}
    for key in ("valid_after", "valid_until"):
        value = _whole(args, key)
        if value is not None:
            tx[key] = value
    raw = _sign(tx, secret, public_hex, alg_id)
    raw_hex = raw.hex()
    tx_hash = "0x" + hashlib.sha3_256(raw).hexdigest()
    try:
        answer = node.call("tx.sendRawTransaction", [raw_hex])
    except ChainError as error:
        error.tx_hash = tx_hash
        if error.code == ALREADY_KNOWN:
            # The same signed transfer is on the node already: an earlier attempt got there,
            # unless the node keeps it only as one it dropped, which it will not take again.
            _refuse_if_known_dropped(node, tx_hash)
            answer = {"tx_hash": tx_hash, "status": "broadcast", "mempool_admitted": False}
        else:
            # Only the node's own word that it did not take the transfer is a refusal; any
            # other error (an internal or gateway error, say) may follow a transfer it took.
            error.outcome = REFUSED if error.code in ADMISSION_REFUSALS else UNKNOWN
            raise
    # The transfer is the bytes signed here: the node's word names it, never renames it.
    named = None
    if isinstance(answer, str) and answer:
        status, admitted, named = "broadcast", False, answer
    elif isinstance(answer, dict):
        if isinstance(answer.get("tx_hash"), str) and answer["tx_hash"]:
            named = answer["tx_hash"]
        status = answer.get("status") if isinstance(answer.get("status"), str) else "broadcast"
        admitted = answer.get("mempool_admitted") is True
    else:
        raise _unknown_outcome("The node at %s gave an unreadable answer to tx.sendRawTransaction." % node.shown,
                               tx_hash)
    if named is not None and not _same_hash(named, tx_hash):
        # Whether the node took this transfer is not known; its nonce settles that.
        raise _unknown_outcome("The node at %s answered tx.sendRawTransaction with the hash %s, not %s, the hash "
                               "of the signed transfer." % (node.shown, named[:80], tx_hash), tx_hash)
    return {"tx_hash": tx_hash, "wallet_record_status": status, "mempool_admitted": admitted,
            "raw_transaction": raw_hex, "nonce": nonce, "max_fee": max_fee, "gas_limit": gas_limit,
            "amount": format_qvl(amount)}


def op_send_transaction(args, wallets):
    node = Node(args)
    to_address = _address(args, "to_address")
    amount = parse_qvl(args.get("amount"))
    data = _hex_arg(args, "data_hex")
    gas_limit = _whole(args, "gas_limit", minimum=TRANSFER_GAS_LIMIT, maximum=1 << 32)
    return _submit(node, wallets(args), args, to_address, amount, data, gas_limit or TRANSFER_GAS_LIMIT)


def op_contract_write(args, wallets):
    node = Node(args)
    contract = _address(args, "contract_address")
    data, text = _abi_call(args)
    result = _submit(node, wallets(args), args, contract, 0, data, TRANSFER_GAS_LIMIT)
    result.update({"contract_address": contract, "method": text, "payload": "0x" + data.hex()})
    return result


# ---------------------------------------------------------------------------------------
# Lookups


def _tx_hash(args):
    value = _text(args, "tx_hash").strip()
    if not value:
        raise ChainError("Argument 'tx_hash' must not be empty.")
    return value


def op_transaction_status(args, wallets):
    node = Node(args)
    tx_hash = _tx_hash(args)
    return node.obj("tx.getStatus", [tx_hash])


def _money(value):
    number = _node_number(value)
    return format_qvl(number) if number is not None else None


def _block_height(tx):
    height = _node_number(tx.get("blockNumber"))
    return height if height is not None and height >= 0 else None


def op_transaction_details(args, wallets):
    node = Node(args)
    tx_hash = _tx_hash(args)
    tx = node.obj("tx.getTransactionByHash", [tx_hash], allow_null=True)
    if tx is None:
        raise ChainError("The node does not know the transaction %s." % tx_hash[:80])
    status = node.obj("tx.getStatus", [tx_hash])
    details = {
        "hash": tx.get("hash", tx_hash),
        "from": tx.get("from"),
        "to": tx.get("to"),
        "amount": _money(tx.get("amount")),
        "fee": _money(tx.get("fee")),
        "nonce": tx.get("nonce"),
        "status": status.get("status"),
        "confirmations": status.get("confirmations"),
        "block_height": _block_height(tx),
        "block_hash": tx.get("blockHash"),
        "time": _iso_time(tx.get("timestamp")),
        "data_hex": "0x" + tx["data"] if isinstance(tx.get("data"), str) and tx["data"] else "",
    }
    if isinstance(status.get("reason"), str):
        details["reason"] = status["reason"]
    return details


def _iso_time(seconds):
    import time

    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not 0 <= seconds < 1 << 40:
        return None
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def _time_bound(args, name):
    text = _text(args, name, required=False)
    if text is None:
        return None
    from datetime import datetime, timezone

    try:
        moment = datetime.fromisoformat(text.strip())
    except ValueError:
        raise ChainError("Argument '%s' is not an ISO 8601 time." % name) from None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=timezone.utc)
    return moment.timestamp()


def _history_filter(args):
    direction = _text(args, "direction", required=False) or "all"
    if direction != "all" and direction not in _DIRECTIONS:
        raise ChainError("Argument 'direction' must be all, incoming, outgoing or self.")
    status = (_text(args, "status", required=False) or "all").lower()
    if status != "all" and status not in _STATUS_FILTERS:
        raise ChainError("Argument 'status' names no transaction status.")
    search = (_text(args, "search", required=False) or "").strip().lower()
    return direction, status, search, _time_bound(args, "start_time"), _time_bound(args, "end_time")


def _history_item(tx, own):
    sender, receiver = tx.get("from"), tx.get("to")
    if sender in own and receiver in own:
        direction, counterparty = "self", receiver
    elif sender in own:
        direction, counterparty = "outgoing", receiver
    else:
        direction, counterparty = "incoming", sender
    status = tx.get("status") if isinstance(tx.get("status"), str) else ""
    return {
        "time": _iso_time(tx.get("timestamp")),
        "hash": tx.get("hash"),
        "direction": direction,
        "amount": _money(tx.get("amount")),
        "fee": _money(tx.get("fee")),
        "status": status,
        "block_height": _block_height(tx),
        "counterparty": counterparty if isinstance(counterparty, str) else "",
    }, tx.get("timestamp")


def _list_address(node, address, seen):
    """Every transaction the node lists for `address`, page by page, into `seen` by hash.

    Pages are [address, limit, offset], newest first. Listing goes on until an empty page,
    since a node may cap a page below what was asked. The first page again means the node
    ignores the offset: its first answer was everything when it was not a full page (shorter,
    or longer from a node that ignores the limit too), else the history would be cut short,
    which is refused rather than shown incomplete. Any other page of nothing new is the list
    moving on while it is read (transfers that came meanwhile push older ones to later
    pages): listing goes on, for a few such pages in a row at most."""
    unreadable = "The node at %s gave an unreadable answer to tx.listByAddress." % node.shown
    page, offset, first_whole, first_page, stale = _HISTORY_PAGE, 0, None, None, 0
    listed_here = set()  # per address: another own address lists the same self-transfers
    while True:
        try:
            listed = node.call("tx.listByAddress", [address, page, offset])
        except ReplyTooLong:
            if page == 1:
                raise
            page = max(1, page // 2)
            continue
        if not isinstance(listed, list):
            raise ChainError(unreadable)
        if not listed:
            return
        hashes = [tx.get("hash") if isinstance(tx, dict) else None for tx in listed]
        if first_whole is None:
            first_whole, first_page = len(listed) != page, hashes
        fresh = 0
        for tx in listed:
            if isinstance(tx, dict) and isinstance(tx.get("hash"), str):
                fresh += tx["hash"] not in listed_here
                listed_here.add(tx["hash"])
                seen[tx["hash"]] = tx
        if fresh == 0 and offset > 0:
            if hashes == first_page and first_whole:
                return
            stale += 1
            if hashes == first_page or stale > _STALE_PAGES:
                raise ChainError(unreadable, "The node lists the same transactions for every page of %s." % address)
        else:
            stale = 0
        offset += len(listed)


def op_fetch_history(args, wallets):
    node = Node(args)
    direction, status, search, start, end = _history_filter(args)
    entries = wallets(args)
    wallet_id = _text(args, "wallet_id", required=False)
    if wallet_id:
        entries = [e for e in entries if e.get("wallet_id") == wallet_id]
        if not entries:
            raise ChainError("No wallet with the given 'wallet_id' exists in the store.")
    own = {e.get("address") for e in entries if isinstance(e.get("address"), str)}
    seen = {}
    for address in sorted(own):
        _list_address(node, address, seen)
    items = []
    for tx in seen.values():
        item, seconds = _history_item(tx, own)
        if direction != "all" and item["direction"] != direction:
            continue
        if status != "all" and item["status"].lower() not in _STATUS_FILTERS[status]:
            continue
        if search and not any(search in str(tx.get(key) or "").lower() for key in ("hash", "from", "to")):
            continue
        if (start is not None or end is not None) and not isinstance(seconds, (int, float)):
            continue
        if (start is not None and seconds < start) or (end is not None and seconds > end):
            continue
        # Newest first; within a second, what is in no block yet comes before what is.
        height = item["block_height"] if item["block_height"] is not None else 1 << 62
        items.append(((seconds if isinstance(seconds, (int, float)) else 0, height, item["hash"]), item))
    items.sort(key=lambda pair: pair[0], reverse=True)
    return {"items": [item for _, item in items]}


# ---------------------------------------------------------------------------------------
# Contracts


def op_preview_contract_call(args, wallets):
    data, text = _abi_call(args)
    return {"payload": "0x" + data.hex(), "method": text}


def _read(node, args, data):
    contract = _address(args, "contract_address")
    request = {"to": contract, "data": "0x" + data.hex()}
    sender = _text(args, "sender", required=False)
    if sender:
        request["from"] = sender
    answer = node.obj("contract.call", [request])
    try:
        returned = contract_abi.hex_bytes(answer.get("data") if isinstance(answer.get("data"), str) else "zz")
    except contract_abi.AbiError:
        raise ChainError("The node at %s gave an unreadable answer to contract.call." % node.shown) from None
    return contract, returned, answer.get("block_height")


def op_contract_read(args, wallets):
    node = Node(args)
    data, text = _abi_call(args)
    _check_chain(node, args)
    contract, returned, height = _read(node, args, data)
    try:
        values = contract_abi.decode_outputs(args.get("abi"), args.get("method"), _call_args(args), returned)
    except contract_abi.AbiError as error:
        raise ChainError(error.message) from None
    return {"contract_address": contract, "method": text, "result": values[0] if len(values) == 1 else values,
            "raw_result": "0x" + returned.hex(), "block_height": height}


def op_raw_contract_read(args, wallets):
    node = Node(args)
    data = _hex_arg(args, "data_hex")
    contract, returned, height = _read(node, args, data)
    return {"contract_address": contract, "raw_result": "0x" + returned.hex(), "block_height": height}


OPERATIONS = {
    "send_transaction": op_send_transaction,
    "contract_write": op_contract_write,
    "transaction_status": op_transaction_status,
    "transaction_details": op_transaction_details,
    "fetch_history": op_fetch_history,
    "contract_read": op_contract_read,
    "raw_contract_read": op_raw_contract_read,
    "preview_contract_call": op_preview_contract_call,
}
