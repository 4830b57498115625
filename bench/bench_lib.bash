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

# The 0.6B-shape model (scripts/make-test-model, Q8_0) quantized to Q5_K_M with
# llama.cpp's own llama-quantize, as real models are shipped; both made once into
# ~/.cache/kestrova-dev/models. Prints its path.
q5_model() {
  local models="$HOME/.cache/kestrova-dev/models" here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  local source_model="$models/0.6b-shape.gguf" q5="$models/0.6b-shape-q5_k_m.gguf"
  mkdir -p "$models"
  if [ ! -s "$source_model" ]; then
    "$here/../scripts/make-test-model" 0.6b-shape "$source_model.part" >&2
    mv "$source_model.part" "$source_model"
  fi
  if [ ! -s "$q5" ]; then
    # The cached llama.cpp tools run with the libraries beside them, through the loader
    # that scripts/provision-llama-server set for llama-server.
    local bin loader libs
    bin="$(dirname "$KESTROVA_TEST_LLAMA_SERVER")"
    loader="$(patchelf --print-interpreter "$KESTROVA_TEST_LLAMA_SERVER")"
    libs="$(patchelf --print-rpath "$KESTROVA_TEST_LLAMA_SERVER")"
    "$loader" --library-path "$libs" "$bin/llama-quantize" --allow-requantize "$source_model" \
      "$q5.part" Q5_K_M >/dev/null 2>&1
    mv "$q5.part" "$q5"
  fi
  echo "$q5"
}
