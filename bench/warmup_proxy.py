#!/usr/bin/env python3
"""A forwarding HTTP proxy in front of llama-server for the next-cue benchmark.

    warmup_proxy.py UPSTREAM-PORT [--swallow] [--record FILE] [--answer]

Listens on a free loopback port (printed on the first line of standard output) and
forwards every request to 127.0.0.1:UPSTREAM-PORT. With --swallow, a warm-up (a POST to
/completion asking for no tokens, "n_predict": 0) is answered at once and never
reaches llama-server, which gives the latency of the next cue without the prefill.
With --record FILE, the body of every POST to /completion is appended to FILE, one per
line, for replay_completions.py. With --answer, nothing is forwarded: every request is
answered at once (a completion with a fixed text), which records a run's requests
without running a model.
"""
import http.client
import http.server
import json
import sys
import threading

upstream_port = int(sys.argv[1])
swallow = "--swallow" in sys.argv[2:]
record = sys.argv[sys.argv.index("--record") + 1] if "--record" in sys.argv else None
answer_all = "--answer" in sys.argv[2:]
record_lock = threading.Lock()
local = threading.local()


def upstream():
    if getattr(local, "conn", None) is None:
        local.conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=300)
    return local.conn


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def forward(self, body):
        if record and self.command == "POST" and self.path == "/completion":
            with record_lock, open(record, "ab") as out:
                out.write(json.dumps(json.loads(body)).encode() + b"\n")
        if answer_all:
            self.answer(200, json.dumps({"content": "記錄"}).encode(), "application/json")
            return
        if swallow and self.command == "POST" and self.path == "/completion":
            try:
                warmup = json.loads(body or b"{}").get("n_predict") == 0
            except ValueError:
                warmup = False
            if warmup:
                self.answer(200, b'{"content":""}', "application/json")
                return
        headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
        try:
            conn = upstream()
            conn.request(self.command, self.path, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException):
            local.conn = None
            self.answer(502, b"upstream failed", "text/plain")
            return
        self.answer(response.status, data, response.getheader("Content-Type", "text/plain"))

    def answer(self, status, data, content_type):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            self.close_connection = True  # the client has gone

    def do_GET(self):
        self.forward(None)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.forward(self.rfile.read(length))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
