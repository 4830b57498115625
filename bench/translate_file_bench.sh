#!/usr/bin/env bash
# `kestrova translate` of a 200-cue file on the 0.6B-shape model quantized to Q5_K_M
# (bench_lib.bash: q5_model), side by side in one run:
#   1. with the default --jobs J against a llama-server with J slots;
#   2. the same requests (recorded beforehand by a run against a stand-in that answers
#      at once) sent straight to a fresh llama-server with J slots, J at a time: the
#      server's own rate, the ceiling for the helper;
#   3. --jobs 1 against a llama-server with one slot;
#   4. run 1 again: every cue from the translation store.
# Each server runs as `translate` starts its own (-c 512 per slot, -t every logical
# processor) and gets two completions before it is timed. Random weights never stop by
# themselves, so each cue generates the profile's 24 tokens.
set -euo pipefail
kestrova="${1:?usage: translate_file_bench.sh PATH-TO-KESTROVA}"
: "${KESTROVA_TEST_LLAMA_SERVER:?}"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/bench_lib.bash
source "$here/bench_lib.bash"
model="$(q5_model)"
cues="${TRANSLATE_BENCH_CUES:-200}"
jobs=4 # translate's default for a model of this size
threads="$(python3 -c 'import os; print(min(max(os.cpu_count(), 1), 16))')"

python3 - "$cues" >"$work/episode.srt" <<'PY'
import sys
lines = [
    "Where were you last night?", "I was at the station, waiting for the last train.",
    "The last train left at midnight.", "I know. I missed it by a minute.",
    "Then how did you get home?", "I walked along the river until the sun came up.",
    "You could have called me.", "My phone had no battery left.",
    "We need to talk about what happened.", "There is nothing to talk about.",
    "Keep your voice down, they can hear us.", "Let them hear. I'm tired of hiding.",
]
for i in range(1, int(sys.argv[1]) + 1):
    # Every line differs, as in a real episode: nothing comes from a cache.
    start, text = i * 3, f"{lines[i % len(lines)]} ({i})"
    print(f"{i}\n00:{start // 60:02d}:{start % 60:02d},000 --> 00:{start // 60:02d}:{start % 60:02d},900")
    print(f"{text}\n")
PY

wait_healthy() { # PORT
  until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/health")" = 200 ]; do
    sleep 0.1
  done
}
# Starts a server in this shell (not a subshell, so that its process is remembered and
# stopped); sets `port` and `server_pid`.
server_pid=""
port=""
start_server() { # SLOTS
  local slots="$1"
  port="$(free_port)"
  local parallel=()
  [ "$slots" -gt 1 ] && parallel=(-np "$slots")
  "$KESTROVA_TEST_LLAMA_SERVER" -m "$model" --host 127.0.0.1 --port "$port" -ngl 0 \
    -c $((512 * slots)) -t "$threads" "${parallel[@]}" -lv 1 >/dev/null 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_healthy "$port"
  # A fresh server's first completions are slower (pages and buffers touched for the
  # first time): two go first, outside the timing.
  local body='{"prompt":"Warm up.","n_predict":24,"cache_prompt":false}'
  curl -s -o /dev/null -d "$body" "http://127.0.0.1:$port/completion" &
  curl -s -o /dev/null -d "$body" "http://127.0.0.1:$port/completion"
  wait $!
}
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
seconds_of() { # COMMAND...: runs it quietly, prints the seconds it took
  local started ended
  started="$(date +%s.%N)"
  "$@" >"$work/last.out" 2>&1 || {
    cat "$work/last.out" >&2
    return 1
  }
  ended="$(date +%s.%N)"
  python3 -c "print(f'{$ended - $started:.3f}')"
}
translate() { # DATA-HOME URL JOBS
  XDG_DATA_HOME="$1" "$kestrova" translate "$work/episode.srt" -o "$work/out-$(basename "$1").srt" \
    --force --backend-url "$2" --jobs "$3"
}

# The requests of a run, recorded against a stand-in (its own data folder: nothing of
# it reaches the store of the timed runs).
python3 "$here/warmup_proxy.py" 0 --answer --record "$work/requests.jsonl" >"$work/proxy" &
proxy=$!
pids+=("$proxy")
until [ -s "$work/proxy" ]; do sleep 0.02; done
translate "$work/recording" "http://127.0.0.1:$(head -n1 "$work/proxy")" "$jobs" >/dev/null
kill -TERM "$proxy"
recorded="$(wc -l <"$work/requests.jsonl")"

# 1. The helper.
start_server "$jobs"
helper="$(seconds_of translate "$work/a" "http://127.0.0.1:$port" "$jobs")"
stop_server

# 2. The same requests straight to the server.
start_server "$jobs"
own="$(python3 "$here/replay_completions.py" "$port" "$jobs" "$work/requests.jsonl")"
stop_server

# 3. One at a time; 4. again, from the store.
start_server 1
one="$(seconds_of translate "$work/b" "http://127.0.0.1:$port" 1)"
second="$(seconds_of translate "$work/a" "http://127.0.0.1:$port" "$jobs")"
grep -o "[0-9]* of [0-9]* cues were translated before" "$work/last.out" || true
stop_server

python3 - "$cues" "$jobs" "$recorded" "$helper" "$own" "$one" "$second" <<'PY'
import sys
cues, jobs, recorded = (int(v) for v in sys.argv[1:4])
helper, own, one, second = (float(v) for v in sys.argv[4:8])
print(f"{cues} cues, {recorded} completion requests, --jobs {jobs} (this machine's default)")
print(f"translate --jobs {jobs}:           {helper:8.2f} s  {cues / helper:6.2f} cues/s")
print(f"llama-server alone, {jobs} at a time: {own:8.2f} s  {cues / own:6.2f} cues/s")
print(f"translate --jobs 1:           {one:8.2f} s  {cues / one:6.2f} cues/s")
print(f"second run (translation store): {second:8.3f} s")
print(f"ratio translate/llama-server rate: {own / helper:.3f} (target >= 0.95)")
print(f"ratio --jobs {jobs}/--jobs 1 rate:      {one / helper:.3f} (target >= 1.1)")
print(f"ratio first/second run time:    {helper / second:.1f} (target >= 50)")
PY
