#!/usr/bin/python3
"""Stand-in for the mining pool's web API, on 127.0.0.1 (an ephemeral port).

  pool_api_server.py [--scenario FILE] [--log FILE]

Prints its base URL ("http://127.0.0.1:PORT") as the first line of output.

Answers GET /api/mining/status, /api/miners, /api/vyx/stats and /api/vyx/pool/list
with plausible figures (some numbers as strings, as the real pool sends them).
The scenario file, re-read on every request when given, is a JSON object mapping
a path to how it is answered:
  {"json": VALUE}        200 with VALUE as the body
  {"raw": "TEXT"}        200 with TEXT as the body (for example not JSON)
  {"status": 503}        that HTTP status with a short text body
  {"hang": true}         never answer (the connection stays open)
  "delay_ms": N          wait N ms before any of the above
Paths not in the scenario get the built-in answers.
The log file, when given, gets one JSON line per request: {"path", "user_agent"}.
"""

import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULTS = {
    "/api/mining/status": {"json": {
        "pool_hashrate": "1234.5",
        "health": {"accounting": {
            "accepted_blocks": 42,
            "accepted_shares": "15230",
            "paid_out_total": 1500000000000,
        }},
    }},
    "/api/miners": {"json": {"items": [
        {"address": "quor1examplefirstminer0000", "worker_id": "rig-1", "hashrate_1h": 910.0, "hashrate_15m": 900.0},
        {"address": "quor1examplesecondminer000", "worker_id": "rig-2", "hashrate_1h": "0", "hashrate_15m": "750"},
    ]}},
    "/api/vyx/stats": {"json": {"contributors": 12, "training_runs_total": "3", "jobs_verified": 2048}},
    "/api/vyx/pool/list": {"json": {"pools": [{"pool_id": "vyx-main-1"}, {"pool_id": "vyx-backup"}]}},
}

LOG_LOCK = threading.Lock()


def make_handler(scenario_path, log_path):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def answer_for(self, path):
            if scenario_path:
                try:
                    with open(scenario_path, encoding="utf-8") as handle:
                        scenario = json.load(handle)
                    if path in scenario:
                        return scenario[path]
                except (OSError, ValueError):
                    pass
            return DEFAULTS.get(path, {"status": 404})

        def send(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if log_path:
                with LOG_LOCK, open(log_path, "a", encoding="utf-8") as handle:
                    handle.write(json.dumps({"path": path, "user_agent": self.headers.get("User-Agent")}) + "\n")
            answer = self.answer_for(path)
            if answer.get("delay_ms"):
                time.sleep(answer["delay_ms"] / 1000.0)
            if answer.get("hang"):
                time.sleep(3600)
                return
            if "status" in answer:
                self.send(int(answer["status"]), b"pool error\n", "text/plain")
            elif "raw" in answer:
                self.send(200, answer["raw"].encode("utf-8"), "text/plain")
            else:
                self.send(200, json.dumps(answer.get("json")).encode("utf-8"), "application/json")

    return Handler


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up (time-out, exit) is not an error of the stand-in.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario")
    parser.add_argument("--log")
    args = parser.parse_args()
    server = QuietServer(("127.0.0.1", 0), make_handler(args.scenario, args.log))
    print("http://127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
