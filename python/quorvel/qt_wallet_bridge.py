"""Wallet backend stand-in run by the desktop wallet as "python -m quorvel.qt_wallet_bridge".

Protocol: one JSON object {"op": name, "args": {...}} on standard input, exactly one JSON
object {"ok": bool, "result": ..., "error": {"message", "details"}} on standard output.
Diagnostics go to standard error only, and never carry keys or arguments.

The store (wallets.json, format "quorvel.wallets", version 2) is changed only under an
exclusive advisory lock on "<store>.lock", and every write goes through a temporary file in
the same directory, fsync and os.replace, owner-only.

The network operations (send, status, history, contracts) are in quorvel.chain_ops; they
talk JSON-RPC to the request's "rpc_url" and read the store only to find a signing key.

Imports beyond os and sys are made where they are needed: this module is started once
per operation, so its start-up time is the wallet's latency.
"""

import os
import sys

from quorvel._json_fast import dumps as _compact_json
from quorvel._json_fast import NonFiniteNumber
from quorvel._json_fast import loads as _parse_json

STORE_FORMAT = "quorvel.wallets"
STORE_VERSION = 2

# (name, display name, algorithm id); the first is the wallet's default scheme.
ALGORITHMS = (
    ("ml_dsa_65", "ML-DSA-65", 4099),
    ("dilithium3", "Dilithium3", 4097),
    ("sphincs_shake_128s", "SPHINCS+-SHAKE-128s", 4098),
)
_ALG_IDS = {name: alg_id for name, _, alg_id in ALGORITHMS}

PUBLIC_FIELDS = (
    "wallet_id",
    "label",
    "address",
    "algorithm_id",
    "algorithm",
    "public_key_hex",
    "created_at",
    "is_default",
)

# The wallet moves a store aside and starts a fresh one when a failure text holds one of
# these. Only a store that really cannot be read may say so.
RECOVERY_PHRASES = (
    "failed to parse wallet store",
    "failed to parse wallet file",
    "invalid json",
    "unsupported wallets.json",
    "wallets must be a list",
)

# Operations that talk to the node (and the call-data preview); they live in
# quorvel.chain_ops, which only they import.
NETWORK_OPERATIONS = (
    "send_transaction",
    "contract_write",
    "transaction_status",
    "transaction_details",
    "fetch_history",
    "contract_read",
    "raw_contract_read",
    "preview_contract_call",
)


class BackendError(Exception):
    def __init__(self, message, details=""):
        Exception.__init__(self, message)
        self.message = message
        self.details = details
        self.store_unreadable = False
        self.outcome = ""
        self.tx_hash = ""


class StoreUnreadable(BackendError):
    def __init__(self, reason):
        BackendError.__init__(self, "Failed to parse wallet store: " + reason)
        self.store_unreadable = True


# ---------------------------------------------------------------------------------------
# Arguments


def _is_unicode(text):
    # A lone surrogate (from a "\ud800" escape) has no UTF-8 form and cannot be stored.
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _string_arg(args, name, allow_empty=True):
    if name not in args or args[name] is None:
        raise BackendError("Missing argument '%s'." % name)
    value = args[name]
    if not isinstance(value, str):
        raise BackendError("Argument '%s' must be a string." % name)
    if not _is_unicode(value):
        raise BackendError("Argument '%s' is not valid Unicode text." % name)
    if not allow_empty and not value.strip():
        raise BackendError("Argument '%s' must not be empty." % name)
    return value


def _store_path(args):
    return os.path.abspath(_string_arg(args, "wallet_file", allow_empty=False))


def _label_arg(args):
    return _string_arg(args, "label", allow_empty=False).strip()


# ---------------------------------------------------------------------------------------
# Store file


def _now():
    import time

    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _skeleton():
    now = _now()
    return {
        "created_at": now,
        "default": None,
        "format": STORE_FORMAT,
        "updated_at": now,
        "version": STORE_VERSION,
        "wallets": [],
    }


def _os_reason(error):
    # strerror is the system's fixed text; the exception's own text would repeat the path.
    return error.strerror or type(error).__name__


def _parse_store_bytes(data):
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise StoreUnreadable("the file is not UTF-8 text") from None
    if not text.strip():
        raise StoreUnreadable("the file is empty")
    try:
        root = _parse_json(text)
    except RecursionError:
        raise StoreUnreadable("nested too deeply") from None
    except NonFiniteNumber as error:
        raise StoreUnreadable("it holds %s" % error) from None
    except ValueError as error:
        reason = getattr(error, "msg", None) or str(error) or "not JSON"
        line = getattr(error, "lineno", None)
        if line is not None:
            reason = "%s (line %d, column %d)" % (reason, line, error.colno)
        raise StoreUnreadable(reason) from None
    if not isinstance(root, dict):
        raise StoreUnreadable("the top level is not an object")
    if "wallets" not in root:
        raise StoreUnreadable("it has no 'wallets' array")
    if not isinstance(root["wallets"], list):
        raise StoreUnreadable("'wallets' is not an array")
    return root


def _read_store_bytes(path):
    """The store file's bytes, or None when it does not exist."""
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except FileNotFoundError:
        return None
    except OSError as error:
        raise BackendError("Cannot read the wallet store: %s." % _os_reason(error)) from None


def _read_store(path):
    """The store's root object, or None when the file does not exist."""
    data = _read_store_bytes(path)
    return None if data is None else _parse_store_bytes(data)


# The account list without keys, kept beside the store so that listing does not have to
# read and parse every secret key. Each copy is tagged with the identity, size and change
# times of the store file it was made from (taken from the open file before reading it);
# every writer replaces the store with a new file, so a copy whose tag does not match the
# store as it is now is never used.


class RawJson:
    """A result that is already compact JSON text (UTF-8 bytes)."""

    __slots__ = ("data",)

    def __init__(self, data):
        self.data = data  # bytes or a memoryview of them


def _listing_path(path):
    directory, base = os.path.split(path)
    return os.path.join(directory, ".%s.list-cache" % base)


def _listing_tag(stat):
    return b"quorvel-list 3 %d %d %d %d %d" % (
        stat.st_dev,
        stat.st_ino,
        stat.st_size,
        stat.st_mtime_ns,
        stat.st_ctime_ns,
    )


def _listing(root):
    default_id = _default_id(root)
    return {"wallets": [_public(entry, default_id) for entry in _entries(root)]}


def _cached_listing(path, tag):
    """(number of accounts, listing text) from the copy made of the store as it is now, or None."""
    try:
        with open(_listing_path(path), "rb") as handle:
            data = handle.read()
    except OSError:
        return None
    if not data.startswith(tag + b" "):
        return None
    end = data.find(b"\n", len(tag) + 1)
    count = data[len(tag) + 1:end] if end > 0 else b""
    if not count.isdigit() or not data.startswith(b'{"wallets":[', end + 1) or not data.endswith(b"]}"):
        return None
    return int(count), memoryview(data)[end + 1:]


def _store_listing(path, tag, listing):
    # Best effort: a folder that refuses the copy only makes the next listing slower.
    header = tag + b" %d\n" % len(listing["wallets"])
    try:
        _atomic_write(_listing_path(path), header + _compact_json(listing).encode("utf-8"))
    except (OSError, BackendError):
        pass


def _listed_count(path):
    """The number of accounts when the store is the very file a listing was made from (so it
    was read in full then), else None."""
    try:
        with open(path, "rb") as handle:
            tag = _listing_tag(os.fstat(handle.fileno()))
    except OSError:
        return None
    cached = _cached_listing(path, tag)
    return None if cached is None else cached[0]


def _fsync_directory(directory):
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _write_all(fd, data):
    """os.write may write less than asked (a full disk); loop until all is out or it raises."""
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        if written <= 0:
            raise OSError(28, "No space left on device")
        view = view[written:]


_TEMP_TAG_BYTES = 6


def _temp_name(base):
    return ".%s.%s.tmp" % (base, os.urandom(_TEMP_TAG_BYTES).hex())


def _is_temp_of(name, base):
    prefix = "." + base + "."
    if not (name.startswith(prefix) and name.endswith(".tmp")):
        return False
    tag = name[len(prefix):-len(".tmp")]
    return len(tag) == 2 * _TEMP_TAG_BYTES and all(c in "0123456789abcdef" for c in tag)


def _remove_stale_temps(path):
    """Removes temporary files a killed writer left beside the store; they hold every
    secret key. Only called under the store lock, when no writer of the store runs."""
    directory = os.path.dirname(path) or "."
    base = os.path.basename(path)
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        if _is_temp_of(name, base):
            try:
                os.unlink(os.path.join(directory, name))
            except OSError:
                pass


def _atomic_write(path, data):
    """Writes `data` to `path` through an owner-only temporary file beside it."""
    directory = os.path.dirname(path) or "."
    base = os.path.basename(path)
    for _ in range(16):
        temp = os.path.join(directory, _temp_name(base))
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            break
        except FileExistsError:
            continue
    else:
        raise BackendError("Cannot create a temporary file beside the target.")
    try:
        try:
            os.fchmod(fd, 0o600)
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    _fsync_directory(directory)


def _serialise(root):
    import json

    try:
        text = json.dumps(root, indent=4, ensure_ascii=False, allow_nan=False)
    except ValueError:
        raise BackendError("Refusing to write a number that is not finite into a wallet file.") from None
    try:
        return (text + "\n").encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate read from an escape: keep it, escaped, rather than fail the write.
        return (json.dumps(root, indent=4, ensure_ascii=True) + "\n").encode("ascii")


def _write_store(path, root):
    root["format"] = STORE_FORMAT
    root["version"] = STORE_VERSION
    root.setdefault("created_at", _now())
    root["updated_at"] = _now()
    _normalise_default(root)
    data = _serialise(root)
    _remove_stale_temps(path)
    try:
        _atomic_write(path, data)
    except OSError as error:
        raise BackendError("Cannot write the wallet store: %s." % _os_reason(error)) from None


def _ensure_directory(path):
    directory = os.path.dirname(path)
    if directory and not os.path.isdir(directory):
        try:
            os.makedirs(directory, 0o700, exist_ok=True)
        except OSError as error:
            raise BackendError("Cannot create the wallet store's folder: %s." % _os_reason(error)) from None


class _StoreLock:
    """Exclusive advisory lock held for a whole read-change-write of the store."""

    def __init__(self, store_path):
        self.lock_path = store_path + ".lock"
        self.fd = -1

    def __enter__(self):
        import fcntl

        try:
            # Never through a link: a planted one would make the backend create or lock a
            # file of someone else's choosing.
            self.fd = os.open(self.lock_path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            fcntl.flock(self.fd, fcntl.LOCK_EX)
        except OSError as error:
            if self.fd >= 0:
                os.close(self.fd)
                self.fd = -1
            if os.path.islink(self.lock_path):
                raise BackendError("The wallet store's lock file is a symbolic link; it is not followed.") from None
            raise BackendError("Cannot lock the wallet store: %s." % _os_reason(error)) from None
        return self

    def __exit__(self, *exc):
        if self.fd >= 0:
            os.close(self.fd)  # closing releases the lock
            self.fd = -1
        return False


# ---------------------------------------------------------------------------------------
# Entries


def _entries(root):
    return [entry for entry in root["wallets"] if isinstance(entry, dict)]


def _entry_id(entry):
    # The wallet reads an entry's id from "wallet_id", or from "address" when that is not text.
    wallet_id = entry.get("wallet_id")
    if isinstance(wallet_id, str):
        return wallet_id
    address = entry.get("address")
    return address if isinstance(address, str) else ""


def _default_id(root):
    entries = _entries(root)
    chosen = root.get("default")
    if isinstance(chosen, str) and any(_entry_id(entry) == chosen for entry in entries):
        return chosen
    for entry in entries:
        if entry.get("is_default") is True:
            return _entry_id(entry)
    return None


def _normalise_default(root):
    # Exactly one default while there are accounts: the one named, else the first.
    entries = _entries(root)
    chosen = _default_id(root)
    if chosen is None and entries:
        chosen = _entry_id(entries[0])
    root["default"] = chosen
    for entry in entries:
        entry["is_default"] = chosen is not None and _entry_id(entry) == chosen


def _public(entry, default_id):
    out = {}
    for field in PUBLIC_FIELDS:
        if field in entry:
            out[field] = entry[field]
    out["is_default"] = default_id is not None and _entry_id(entry) == default_id
    return out


def _find(root, wallet_id):
    for entry in _entries(root):
        if _entry_id(entry) == wallet_id:
            return entry
    raise BackendError("No wallet with the given 'wallet_id' exists in the store.")


def _new_wallet_id():
    raw = bytearray(os.urandom(16))
    raw[6] = (raw[6] & 0x0F) | 0x40
    raw[8] = (raw[8] & 0x3F) | 0x80
    h = raw.hex()
    return "%s-%s-%s-%s-%s" % (h[0:8], h[8:12], h[12:16], h[16:20], h[20:32])


# ---------------------------------------------------------------------------------------
# Operations


def op_init_store(args):
    path = _store_path(args)
    _ensure_directory(path)
    with _StoreLock(path):
        # A store unchanged since it was last listed needs no second full read.
        count = _listed_count(path)
        if count is not None:
            return {"wallet_file": path, "wallet_count": count}
        root = _read_store(path)
        if root is None:
            root = _skeleton()
            _write_store(path, root)
    return {"wallet_file": path, "wallet_count": len(_entries(root))}


def op_list_wallets(args):
    path = _store_path(args)
    try:
        handle = open(path, "rb")
    except FileNotFoundError:
        return {"wallets": []}
    except OSError as error:
        raise BackendError("Cannot read the wallet store: %s." % _os_reason(error)) from None
    with handle:
        tag = _listing_tag(os.fstat(handle.fileno()))
        cached = _cached_listing(path, tag)
        if cached is not None:
            return RawJson(cached[1])
        try:
            data = handle.read()
        except OSError as error:
            raise BackendError("Cannot read the wallet store: %s." % _os_reason(error)) from None
    listing = _listing(_parse_store_bytes(data))
    _store_listing(path, tag, listing)
    return listing


def op_create_wallet(args):
    path = _store_path(args)
    label = _label_arg(args)
    algorithm = _string_arg(args, "algorithm", allow_empty=False)
    if algorithm not in _ALG_IDS:
        raise BackendError("Argument 'algorithm' names no supported signature scheme.")
    alg_id = _ALG_IDS[algorithm]

    from pq.py.address import address_from_pubkey
    from pq.py.keygen import keygen_sig

    keys = keygen_sig(algorithm)
    entry = {
        "wallet_id": _new_wallet_id(),
        "label": label,
        "address": address_from_pubkey(keys.public_key, alg_id),
        "algorithm_id": alg_id,
        "algorithm": algorithm,
        "public_key_hex": keys.public_key.hex(),
        "secret_key_hex": keys.secret_key.hex(),
        "created_at": _now(),
        "is_default": False,
    }
    _ensure_directory(path)
    with _StoreLock(path):
        root = _read_store(path)
        if root is None:
            root = _skeleton()
        root["wallets"].append(entry)
        _write_store(path, root)
    return {"wallet": _public(entry, root["default"])}


def _read_import_source(source):
    try:
        with open(source, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise BackendError("Cannot read the import file: %s." % _os_reason(error)) from None
    try:
        root = _parse_json(data.decode("utf-8-sig"))
    except NonFiniteNumber as error:
        raise BackendError("The import file holds %s, which a wallet store cannot keep." % error) from None
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise BackendError("The import file is not a JSON document.") from None
    if not isinstance(root, dict) or not root:
        raise BackendError("The import file does not hold a wallets object.")
    if "wallets" not in root or not isinstance(root["wallets"], list):
        raise BackendError("The import file has no array of wallets.")
    for index, entry in enumerate(root["wallets"]):
        if not isinstance(entry, dict):
            raise BackendError("Wallet at index %d of the import file is not an object." % index)
        for field in ("address", "public_key_hex", "secret_key_hex"):
            value = entry.get(field)
            if not isinstance(value, str) or not value:
                raise BackendError("Wallet at index %d of the import file has no valid %s." % (index, field))
    return root


def _backup_before_replace(path):
    """Copies the store aside before a replace; returns the copy's path, or "" with no store."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except FileNotFoundError:
        return ""
    except OSError as error:
        raise BackendError("Cannot back up the wallet store: %s." % _os_reason(error)) from None
    import time

    stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    for attempt in range(100):
        suffix = "" if attempt == 0 else "-%d" % attempt
        backup = "%s.replaced.%s%s.bak" % (path, stamp, suffix)
        try:
            fd = os.open(backup, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            continue
        except OSError as error:
            raise BackendError("Cannot back up the wallet store: %s." % _os_reason(error)) from None
        try:
            try:
                _write_all(fd, data)
                os.fsync(fd)
            finally:
                os.close(fd)
        except OSError as error:
            # A short backup must never let the replace go on.
            try:
                os.unlink(backup)
            except OSError:
                pass
            raise BackendError("Cannot back up the wallet store: %s." % _os_reason(error)) from None
        return backup
    raise BackendError("Cannot back up the wallet store: no free backup name.")


def op_import_wallets(args):
    path = _store_path(args)
    source = os.path.abspath(_string_arg(args, "source_file", allow_empty=False))
    mode = _string_arg(args, "mode")
    if mode not in ("merge", "replace"):
        raise BackendError("Argument 'mode' must be \"merge\" or \"replace\".")
    incoming_root = _read_import_source(source)
    incoming = [dict(entry) for entry in incoming_root["wallets"]]

    _ensure_directory(path)
    with _StoreLock(path):
        root = _read_store(path)
        if root is None:
            root = _skeleton()
        backup = ""
        duplicates = 0
        if mode == "merge":
            known = set()
            for entry in _entries(root):
                address = entry.get("address")
                known.add(address.lower() if isinstance(address, str) else "")
            taken = {_entry_id(entry) for entry in _entries(root)}
            added = []
            for entry in incoming:
                key = entry["address"].lower()
                if key in known:
                    duplicates += 1
                    continue
                known.add(key)
                added.append(entry)
        else:
            backup = _backup_before_replace(path)
            taken = set()
            added = incoming
            root["wallets"] = []
            chosen = incoming_root.get("default")
            root["default"] = chosen if isinstance(chosen, str) else None
        # Ids must stay unique, or remove and rename would hit the wrong account.
        for entry in added:
            wallet_id = entry.get("wallet_id")
            if not isinstance(wallet_id, str) or not wallet_id or wallet_id in taken:
                entry["wallet_id"] = _new_wallet_id()
            taken.add(entry["wallet_id"])
            root["wallets"].append(entry)
        _write_store(path, root)
    result = {"imported": len(added), "duplicates": duplicates}
    if backup:
        result["backup_file"] = backup
    return result


def op_remove_wallet(args):
    path = _store_path(args)
    wallet_id = _string_arg(args, "wallet_id")
    with _StoreLock(path):
        root = _read_store(path) or _skeleton()
        entry = _find(root, wallet_id)
        root["wallets"] = [item for item in root["wallets"] if item is not entry]
        if root.get("default") == wallet_id:
            root["default"] = None
        _write_store(path, root)
    return {"wallet_id": wallet_id, "wallet_count": len(_entries(root))}


def op_rename_wallet(args):
    path = _store_path(args)
    wallet_id = _string_arg(args, "wallet_id")
    label = _label_arg(args)
    with _StoreLock(path):
        root = _read_store(path) or _skeleton()
        entry = _find(root, wallet_id)
        entry["label"] = label
        _write_store(path, root)
    return {"wallet": _public(entry, root["default"])}


def op_set_default(args):
    path = _store_path(args)
    wallet_id = _string_arg(args, "wallet_id")
    with _StoreLock(path):
        root = _read_store(path) or _skeleton()
        entry = _find(root, wallet_id)
        root["default"] = _entry_id(entry)
        _write_store(path, root)
    return {"wallet": _public(entry, root["default"])}


def op_export_public(args):
    path = _store_path(args)
    wallet_id = _string_arg(args, "wallet_id")
    root = _read_store(path) or _skeleton()
    entry = _find(root, wallet_id)
    return {"wallet": _public(entry, _default_id(root))}


def op_export_secret(args):
    path = _store_path(args)
    wallet_id = _string_arg(args, "wallet_id")
    destination = _string_arg(args, "destination", allow_empty=False)
    if not os.path.isabs(destination):
        raise BackendError("Argument 'destination' must be an absolute path.")
    root = _read_store(path) or _skeleton()
    entry = _find(root, wallet_id)
    secret = entry.get("secret_key_hex")
    if not isinstance(secret, str) or not secret:
        raise BackendError("That wallet has no secret key in the store.")
    if os.path.isdir(destination):
        raise BackendError("Argument 'destination' names a folder, not a file.")
    if not os.path.isdir(os.path.dirname(destination)):
        raise BackendError("The folder of argument 'destination' does not exist.")
    real = os.path.realpath(destination)
    if real in (os.path.realpath(path), os.path.realpath(path + ".lock")):
        raise BackendError("The secret backup cannot be written over the wallet store.")

    # A one-account wallets file, so the backup can be imported again.
    now = _now()
    backup_entry = dict(entry)
    backup_entry["is_default"] = True
    document = {
        "created_at": now,
        "default": _entry_id(entry),
        "format": STORE_FORMAT,
        "updated_at": now,
        "version": STORE_VERSION,
        "wallets": [backup_entry],
    }
    try:
        _atomic_write(real, _serialise(document))
    except OSError as error:
        raise BackendError("Cannot write the secret backup: %s." % _os_reason(error)) from None
    return {"wallet_id": _entry_id(entry)}


def op_validate_address(args):
    address = _string_arg(args, "address")
    from pq.py.address import is_account_address

    return {"valid": is_account_address(address)}


def op_supported_algorithms(args):
    return {
        "algorithms": [
            {"name": name, "display_name": display, "alg_id": alg_id} for name, display, alg_id in ALGORITHMS
        ]
    }


def _store_wallets(args):
    root = _read_store(_store_path(args))
    return [] if root is None else _entries(root)


def _network_operation(name):
    def run(args):
        from quorvel import chain_ops

        try:
            return chain_ops.OPERATIONS[name](args, _store_wallets)
        except chain_ops.ChainError as error:
            failed = BackendError(error.message, error.details)
            if name in ("send_transaction", "contract_write"):
                failed.outcome, failed.tx_hash = error.outcome, error.tx_hash
            raise failed from None

    return run


OPERATIONS = {
    "init_store": op_init_store,
    "list_wallets": op_list_wallets,
    "create_wallet": op_create_wallet,
    "import_wallets": op_import_wallets,
    "remove_wallet": op_remove_wallet,
    "rename_wallet": op_rename_wallet,
    "set_default": op_set_default,
    "export_public": op_export_public,
    "export_secret": op_export_secret,
    "validate_address": op_validate_address,
    "supported_algorithms": op_supported_algorithms,
}
OPERATIONS.update({name: _network_operation(name) for name in NETWORK_OPERATIONS})


# ---------------------------------------------------------------------------------------
# Envelope


def _without_recovery_phrases(text):
    lowered = text.lower()
    for phrase in RECOVERY_PHRASES:
        start = lowered.find(phrase)
        while start >= 0:
            text = text[:start] + "(...)" + text[start + len(phrase):]
            lowered = text.lower()
            start = lowered.find(phrase)
    return text


def failure(message, details="", store_unreadable=False, outcome="", tx_hash=""):
    if not store_unreadable:
        message = _without_recovery_phrases(message)
        details = _without_recovery_phrases(details)
    error = {"message": message}
    if details:
        error["details"] = details
    # A failed send says how far it got, and the hash it signed when it has one.
    if outcome:
        error["outcome"] = outcome
    if tx_hash:
        error["tx_hash"] = tx_hash
    return {"ok": False, "error": error}


def handle(data):
    """Turns the raw request bytes into the reply object."""
    try:
        request = _parse_json(data.decode("utf-8"))
    except NonFiniteNumber as error:
        return failure("The request holds %s." % error)
    except (UnicodeDecodeError, ValueError, RecursionError):
        return failure("The request could not be read as a JSON object.")
    if not isinstance(request, dict):
        return failure("The request could not be read as a JSON object.")
    op = request.get("op")
    if not isinstance(op, str) or not op:
        return failure("The request names no operation ('op').")
    args = request.get("args", {})
    if args is None:
        args = {}
    if not isinstance(args, dict):
        return failure("The request's 'args' must be an object.")
    function = OPERATIONS.get(op)
    if function is None:
        return failure("Unknown wallet backend operation '%s'." % op)
    try:
        return {"ok": True, "result": function(args)}
    except BackendError as error:
        return failure(error.message, error.details, error.store_unreadable, error.outcome, error.tx_hash)
    except Exception as error:  # noqa: BLE001 - the reply must always be one object
        name = type(error).__name__
        sys.stderr.write("qt_wallet_bridge: %s failed (%s)\n" % (op, name))
        return failure("The wallet backend failed unexpectedly.", name)


def _encode_reply(reply):
    # The text is ASCII, so any string can be written; a value JSON cannot carry (NaN)
    # turns the reply into a failure rather than into no reply at all.
    try:
        return _compact_json(reply).encode("ascii")
    except (ValueError, TypeError) as error:
        sys.stderr.write("qt_wallet_bridge: reply not encodable (%s)\n" % type(error).__name__)
        return _compact_json(failure("The wallet backend could not encode its reply.")).encode("ascii")


def main():
    real_stdout = sys.stdout
    # Anything printed by accident goes to stderr: stdout carries only the reply.
    sys.stdout = sys.stderr
    try:
        reply = handle(sys.stdin.buffer.read())
    finally:
        sys.stdout = real_stdout
    result = reply.get("result")
    out = real_stdout.buffer
    if isinstance(result, RawJson):
        out.write(b'{"ok":true,"result":')
        out.write(result.data)
        out.write(b"}\n")
    else:
        out.write(_encode_reply(reply) + b"\n")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
