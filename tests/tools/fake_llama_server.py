#!/usr/bin/python3
"""A stand-in for llama-server that records what it is asked, for the benchmark tests
that check which prompts are sent in which order (a real llama-server keeps no record).

Takes llama-server's command line (only --port matters), answers GET /health with 200,
POST /completion with {"content": "假"} (or the text of KESTROVA_FAKE_LLAMA_CONTENT when
set), and --version with one line. Every completion request's JSON body is appended as
a line to the file named by KESTROVA_FAKE_LLAMA_LOG. With KESTROVA_FAKE_LLAMA_EXIT set it
prints that text on standard error and exits with status 1 at once, as a server that
cannot load its model does."""

import http.server
import json
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer(200 if self.path == "/health" else 404, {"status": "ok"})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        log = os.environ.get("KESTROVA_FAKE_LLAMA_LOG")
        if log:
            with open(log, "a", encoding="utf-8") as f:
                f.write(body.decode() + "\n")
        self.answer(200, {"content": os.environ.get("KESTROVA_FAKE_LLAMA_CONTENT", "假")})


def main():
    if "--version" in sys.argv:
        print("version: 0 (fake llama-server of the Kestrova tests)")
        return
    if os.environ.get("KESTROVA_FAKE_LLAMA_EXIT"):
        print(os.environ["KESTROVA_FAKE_LLAMA_EXIT"], file=sys.stderr)
        sys.exit(1)
    port = int(sys.argv[sys.argv.index("--port") + 1])
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    main()
