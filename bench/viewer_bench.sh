#!/usr/bin/env bash
# The viewer's figure with look-ahead on and off (bench/viewer_bench.mjs), on the
# 0.6B-shape model quantized to Q5_K_M (bench_lib.bash: q5_model).
set -euo pipefail
kestrova="${1:?usage: viewer_bench.sh PATH-TO-KESTROVA}"
: "${KESTROVA_TEST_LLAMA_SERVER:?}"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/bench_lib.bash
source "$here/bench_lib.bash"
q5="$(q5_model)"
node "$here/viewer_bench.mjs" "$kestrova" "$q5"
