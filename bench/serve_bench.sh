#!/usr/bin/env bash
# `kestrova serve` throughput and start-up, measured beside llama-server itself:
# 1. /translate cache hits through serve with wrk, and wrk against the same
#    llama-server's own /health, alternated in one run: both request rates and their
#    ratio;
# 2. time from starting serve to its listening line, minus the time llama-server alone
#    takes to become healthy on the same model.
set -euo pipefail
kestrova="${1:?usage: serve_bench.sh PATH-TO-KESTROVA}"
: "${KESTROVA_TEST_LLAMA_SERVER:?}" "${KESTROVA_TEST_MODEL:?}"
# shellcheck source=bench/bench_lib.bash
source "$(dirname "$0")/bench_lib.bash"
now_ns() { date +%s%N; }

# llama-server alone: time until /health answers 200.
port="$(free_port)"
t0=$(now_ns)
"$KESTROVA_TEST_LLAMA_SERVER" -m "$KESTROVA_TEST_MODEL" --host 127.0.0.1 --port "$port" -ngl 0 -c 512 --log-disable >/dev/null 2>&1 &
llama=$!
pids+=("$llama")
until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health")" = 200 ]; do sleep 0.005; done
llama_ready_ms=$(( ($(now_ns) - t0) / 1000000 ))

# serve with its own llama-server: time until the listening line.
sport="$(free_port)"
t0=$(now_ns)
KESTROVA_LLAMA_SERVER_CPU="$KESTROVA_TEST_LLAMA_SERVER" XDG_DATA_HOME="$work" \
  "$kestrova" serve --backend cpu --model "$KESTROVA_TEST_MODEL" --port "$sport" --token bench >"$work/serve.out" &
serve=$!
pids+=("$serve")
until grep -q "listening on" "$work/serve.out"; do sleep 0.005; done
serve_ready_ms=$(( ($(now_ns) - t0) / 1000000 ))

cat >"$work/translate.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"currentText":"I will be right back.","contextLines":["Wait here."]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench"
LUA
# Fill the cache once; every request below is a hit.
curl -s -o /dev/null -H 'Content-Type: application/json' -H 'Authorization: Bearer bench' \
  -d '{"currentText":"I will be right back.","contextLines":["Wait here."]}' "http://127.0.0.1:$sport/translate"
rate() { awk '/Requests\/sec/ {print $2}'; }
# Alternated, five rounds of 3 s each, so that a passing disturbance of the machine
# touches both sides; the medians are compared.
serve_rates=()
llama_rates=()
for _ in 1 2 3 4 5; do
  serve_rates+=("$(wrk -t2 -c16 -d3s -s "$work/translate.lua" "http://127.0.0.1:$sport/translate" | rate)")
  llama_rates+=("$(wrk -t2 -c16 -d3s "http://127.0.0.1:$port/health" | rate)")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
serve_rate="$(median "${serve_rates[@]}")"
llama_rate="$(median "${llama_rates[@]}")"

echo "serve /translate cache hits: ${serve_rate} requests/s (wrk, 2 threads, 16 connections; median of 5 x 3 s)"
echo "llama-server /health:       ${llama_rate} requests/s (same load, alternated)"
awk -v a="$serve_rate" -v b="$llama_rate" 'BEGIN { printf "ratio serve/llama-server:   %.2f (target: at least 1.0)\n", a / b }'
echo "llama-server alone healthy after: ${llama_ready_ms} ms"
echo "serve listening after:            ${serve_ready_ms} ms"
echo "serve's own start-up cost:        $((serve_ready_ms - llama_ready_ms)) ms"
