# shellcheck shell=bash
# What the benchmark scripts share: a scratch folder and the processes they start,
# both cleaned up on exit, and a free loopback port. Sourced, not run.
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-bench.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
