#!/usr/bin/python3
"""A JSON-RPC relay on 127.0.0.1 in front of the local chain node that can spoil the
reply of a chosen method after the node has handled the request.

    fault_relay.py --target http://127.0.0.1:<port>/rpc [--watch-stdin]

The first line printed is "listening http://127.0.0.1:<port>/rpc". Every request is
forwarded to the target. "relay.setFault" [method, fault, count, delay_ms] (answered by
the relay itself) spoils the replies to the next `count` calls of `method` (each method
keeps its own fault):
    close   the connection is closed without a reply
    junk    a 200 answer whose body is not JSON
    delay   the reply comes after delay_ms
    http500 an HTTP 500 answer
    hold    no reply for delay_ms, then the connection is closed
    rpcerror a JSON-RPC error (-32603) after the node has taken the request
    late    the connection is closed at once, and the request reaches the node delay_ms later
    otherhash the node's answer with its "tx_hash" replaced by a hash it does not know
    included a block is mined after the node has taken the request, and the answer's
            "status" says "confirmed", as from a node that includes a transfer at once
    null    the answer's result is null, as from a node behind the endpoint that lags
    forked  the answer's result object has another "hash", as from a node on a fork the
            chain then leaves
"off" (or a count of 0) ends it. "relay.faults" answers how many spoiled replies were sent;
"relay.held" [method] how many replies to `method` a "delay" or "hold" keeps back right now.
"""

import argparse
import json
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from local_chain_node import _exit_on_stdin_eof  # the same tie to the parent's life

FAULTS = ("off", "close", "junk", "delay", "http500", "hold", "rpcerror", "late", "otherhash", "included", "null",
          "forked")


class Plan:
    def __init__(self):
        self.lock = threading.Lock()
        self.faults = {}  # method: [fault, count, delay_ms]
        self.spoiled = 0
        self.held = {}  # method: replies kept back now

    def set(self, method, fault, count, delay_ms):
        with self.lock:
            self.faults[method] = [fault, count, delay_ms]

    def take(self, method):
        with self.lock:
            planned = self.faults.get(method)
            if planned is None or planned[0] == "off" or planned[1] <= 0:
                return "off", 0
            planned[1] -= 1
            self.spoiled += 1
            return planned[0], planned[2]

    def hold(self, method, step):
        with self.lock:
            self.held[method] = self.held.get(method, 0) + step


def _other_hash(body):
    """`body` with the hash it names swapped for the hash of that hash."""
    import hashlib

    reply = json.loads(body.decode("utf-8"))
    result = reply.get("result")
    named = result.get("tx_hash") if isinstance(result, dict) else result
    if not isinstance(named, str):
        return body
    other = "0x" + hashlib.sha3_256(named.encode("ascii")).hexdigest()
    if isinstance(result, dict):
        result["tx_hash"] = other
    else:
        reply["result"] = other
    return json.dumps(reply).encode("utf-8")


def _confirmed(body):
    """`body` with the "status" of its result object saying "confirmed"."""
    reply = json.loads(body.decode("utf-8"))
    if isinstance(reply.get("result"), dict):
        reply["result"]["status"] = "confirmed"
    return json.dumps(reply).encode("utf-8")


def _result_spoiled(body, fault):
    """`body` with its result null, or with the "hash" of its result object swapped."""
    reply = json.loads(body.decode("utf-8"))
    if fault == "null":
        reply["result"] = None
    elif isinstance(reply.get("result"), dict):
        reply["result"]["hash"] = "0x" + "f" * 64
    return json.dumps(reply).encode("utf-8")


def _reply(request_id, result):
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result}).encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    plan = None
    target = ""

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _control(self, request):
        method, params = request.get("method"), request.get("params") or []
        if method == "relay.faults":
            return _reply(request.get("id"), self.plan.spoiled)
        if method == "relay.held":
            with self.plan.lock:
                return _reply(request.get("id"), self.plan.held.get(params[0] if params else None, 0))
        if len(params) < 2 or params[1] not in FAULTS:
            return _reply(request.get("id"), False)
        self.plan.set(params[0], params[1], int(params[2]) if len(params) > 2 else 1,
                      int(params[3]) if len(params) > 3 else 0)
        return _reply(request.get("id"), True)

    def _forward(self, data):
        forward = urllib.request.Request(self.target, data=data, method="POST",
                                         headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(forward, timeout=60) as answer:
            return answer.read()

    def _forward_later(self, data, delay_ms):
        time.sleep(delay_ms / 1000.0)
        try:
            self._forward(data)
        except OSError:
            pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length > 0 else b""
        try:
            request = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            request = {}
        method = request.get("method") if isinstance(request, dict) else None
        if isinstance(method, str) and method.startswith("relay."):
            self._send(200, self._control(request))
            return
        fault, delay_ms = self.plan.take(method)
        if fault == "late":
            # Lost on the way, then delivered after all: nobody hears the node's answer.
            self.close_connection = True
            self.connection.close()
            threading.Thread(target=self._forward_later, args=(data, delay_ms), daemon=True).start()
            return
        body = self._forward(data)
        # The node has handled the request; now the reply is lost or spoiled.
        if fault in ("delay", "hold"):
            self.plan.hold(method, 1)
            try:
                time.sleep(delay_ms / 1000.0)
            finally:
                self.plan.hold(method, -1)
        if fault in ("close", "hold"):
            self.close_connection = True
            self.connection.close()
            return
        if fault == "junk":
            self._send(200, b"<html>relay junk</html>", "text/html")
        elif fault == "http500":
            self._send(500, b'{"error": "internal"}')
        elif fault == "rpcerror":
            # A gateway's own error for a request the node took all the same.
            self._send(200, json.dumps({"jsonrpc": "2.0", "id": request.get("id"),
                                        "error": {"code": -32603, "message": "upstream timeout"}}).encode("utf-8"))
        elif fault == "otherhash":
            self._send(200, _other_hash(body))
        elif fault in ("null", "forked"):
            self._send(200, _result_spoiled(body, fault))
        elif fault == "included":
            self._forward(json.dumps({"jsonrpc": "2.0", "id": 0, "method": "test.mine", "params": [1]}).encode("utf-8"))
            self._send(200, _confirmed(body))
        else:
            self._send(200, body)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--target", required=True)
    parser.add_argument("--watch-stdin", action="store_true")
    options = parser.parse_args(argv)
    if not options.target.startswith("http://127.0.0.1:"):
        parser.error("--target must be a loopback http URL")
    handler = type("BoundHandler", (Handler,), {"plan": Plan(), "target": options.target})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print("listening http://127.0.0.1:%d/rpc" % server.server_address[1], flush=True)
    if options.watch_stdin:
        threading.Thread(target=_exit_on_stdin_eof, daemon=True).start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
