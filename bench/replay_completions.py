#!/usr/bin/env python3
"""Sends recorded /completion requests straight to llama-server, several at a time: the
server's own rate for the prompts a Kestrova run made.

    replay_completions.py PORT JOBS FILE

FILE holds one JSON request body per line (warmup_proxy.py --record). Prints the
seconds from the first request to the last answer.
"""
import http.client
import queue
import sys
import threading
import time

port, jobs, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
bodies = queue.Queue()
with open(path, "rb") as recorded:
    for line in recorded:
        if line.strip():
            bodies.put(line.strip())
failures = []


def worker():
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    while True:
        try:
            body = bodies.get_nowait()
        except queue.Empty:
            return
        conn.request("POST", "/completion", body=body,
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        response.read()
        if response.status != 200:
            failures.append(response.status)


started = time.monotonic()
threads = [threading.Thread(target=worker) for _ in range(jobs)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if failures:
    sys.exit(f"replay: {len(failures)} requests failed")
print(f"{time.monotonic() - started:.3f}")
