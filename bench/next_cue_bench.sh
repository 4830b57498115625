#!/usr/bin/env bash
# The next cue's latency through `kestrova serve` with the warm-up of its prompt prefix
# and without it, in one run, on a model with the shapes of a 0.6B chat model (random
# weights; made once into ~/.cache/kestrova-dev/models). For each mode a fresh
# llama-server sits behind a forwarding proxy; in the "without" mode the proxy answers
# warm-ups itself, so they never reach llama-server. A subtitle sequence is sent cue by
# cue, each with the previous line as context, with a pause between cues as a video
# would leave; the latency of every cue after the first is measured. Each translation
# generates the profile's 24 tokens (random weights never stop by themselves), which no
# warm-up can save; the difference between the modes is the prompt's processing.
set -euo pipefail
kestrova="${1:?usage: next_cue_bench.sh PATH-TO-KESTROVA}"
: "${KESTROVA_TEST_LLAMA_SERVER:?}"
here="$(cd "$(dirname "$0")" && pwd)"
model="${KESTROVA_BENCH_MODEL:-$HOME/.cache/kestrova-dev/models/0.6b-shape.gguf}"
if [ ! -s "$model" ]; then
  mkdir -p "$(dirname "$model")"
  "$here/../scripts/make-test-model" 0.6b-shape "$model.part"
  mv "$model.part" "$model"
fi
pause="${NEXT_CUE_PAUSE:-3}"
# shellcheck source=bench/bench_lib.bash
source "$(dirname "$0")/bench_lib.bash"
wait_for() { # URL
  until [ "$(curl -s -o /dev/null -w '%{http_code}' "$1")" = 200 ]; do sleep 0.05; done
}

lines=(
  "Where were you last night?"
  "I was at the station, waiting for the last train."
  "The last train left at midnight."
  "I know. I missed it by a minute."
  "Then how did you get home?"
  "I walked along the river until the sun came up."
  "You could have called me."
  "My phone had no battery left."
)

# Runs the sequence in one mode; prints the median latency of cues 2..N in ms.
run_mode() { # with|without
  local mode="$1" lport pport sport
  lport="$(free_port)"
  "$KESTROVA_TEST_LLAMA_SERVER" -m "$model" --host 127.0.0.1 --port "$lport" -ngl 0 -c 2048 \
    --log-disable >/dev/null 2>&1 &
  local llama=$!
  pids+=("$llama")
  wait_for "http://127.0.0.1:$lport/health"
  local swallow=()
  [ "$mode" = without ] && swallow=(--swallow)
  python3 "$here/warmup_proxy.py" "$lport" "${swallow[@]}" >"$work/proxy-$mode" &
  local proxy=$!
  pids+=("$proxy")
  until [ -s "$work/proxy-$mode" ]; do sleep 0.02; done
  pport="$(head -n1 "$work/proxy-$mode")"
  sport="$(free_port)"
  XDG_DATA_HOME="$work" "$kestrova" serve --backend-url "http://127.0.0.1:$pport" \
    --port "$sport" --token bench >"$work/serve-$mode" 2>&1 &
  local serve=$!
  pids+=("$serve")
  until grep -q "listening on" "$work/serve-$mode"; do sleep 0.02; done

  local previous="" i=0 samples=() failed=0
  for line in "${lines[@]}"; do
    i=$((i + 1))
    local body ms
    body="$(python3 -c 'import json,sys; print(json.dumps({"currentText":sys.argv[1],"contextLines":[sys.argv[2]] if sys.argv[2] else [],"sessionId":"bench","cueId":sys.argv[3],"cueSequence":int(sys.argv[3])}))' "$line" "$previous" "$i")"
    read -r code ms < <(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' \
      -H 'Content-Type: application/json' -H 'Authorization: Bearer bench' -d "$body" \
      "http://127.0.0.1:$sport/translate")
    [ "$code" = 200 ] || failed=$((failed + 1))
    [ "$i" -gt 1 ] && samples+=("$ms")
    previous="$line"
    sleep "$pause" # the next subtitle comes a few seconds later; the warm-up runs meanwhile
  done
  kill -TERM "$serve" "$proxy" "$llama" 2>/dev/null || true
  wait "$serve" "$proxy" "$llama" 2>/dev/null || true
  [ "$failed" -eq 0 ] || echo "next_cue_bench: $failed of ${#lines[@]} cues failed ($mode)" >&2
  printf '%s\n' "${samples[@]}" | sort -n | awk '{v[NR]=$1} END {printf "%.0f\n", v[int((NR+1)/2)] * 1000}'
}

with_ms="$(run_mode with)"
without_ms="$(run_mode without)"
echo "next cue through serve, 0.6B-shape model, median of ${#lines[@]} cues less one:"
echo "  with the prefill:    ${with_ms} ms"
echo "  without the prefill: ${without_ms} ms (warm-ups swallowed by a proxy)"
awk -v a="$with_ms" -v b="$without_ms" 'BEGIN { printf "ratio with/without:  %.2f (target: at most 0.70)\n", a / b }'
