#!/usr/bin/env bash
# Reading and writing whole subtitle files, beside ffmpeg converting the same file
# (`ffmpeg -i in.srt out.srt`), in one run: the wall time and the peak memory (maximum
# resident set) of `kestrova translate` with the fake backend (answers at once, so what
# is timed is the file's reading, the per-cue work, the translation store and the
# writing) on a 20,000-cue file, a 50 MB one, and 62 MB of one-letter cues (the most cues
# the input limit lets in, where what is kept per cue counts most).
set -euo pipefail
kestrova="${1:?usage: subtitle_files_bench.sh PATH-TO-KESTROVA}"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/bench_lib.bash
source "$here/bench_lib.bash"

python3 - "$work" <<'PY'
import random, sys
random.seed(1)
words = "the quick brown fox jumps over a lazy dog and then runs away into the forest at night".split()
def stamp(ms):
    return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)
def write(path, limit_cues=None, limit_bytes=None):
    with open(path, "w") as f:
        i = size = 0
        while (limit_cues is None or i < limit_cues) and (limit_bytes is None or size < limit_bytes):
            text = " ".join(random.choice(words) for _ in range(random.randint(4, 12))).capitalize()
            block = "%d\n%s --> %s\n%s.\n\n" % (i + 1, stamp(i * 3000), stamp(i * 3000 + 2500), text)
            f.write(block)
            size += len(block)
            i += 1
write(sys.argv[1] + "/c20k.srt", limit_cues=20000)
write(sys.argv[1] + "/50mb.srt", limit_bytes=50 * 1000 * 1000)
with open(sys.argv[1] + "/tiny.srt", "w") as f:
    size = i = 0
    while size < 62 * 1000 * 1000:
        block = "%d\n%s --> %s\n%s\n\n" % (i + 1, stamp(i * 10), stamp(i * 10 + 5), chr(97 + i % 26))
        f.write(block)
        size += len(block)
        i += 1
PY

measure() { # LABEL COMMAND...: prints "seconds peak-KB" of the command
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  cat "$work/time"
}
for name in c20k 50mb tiny; do
  input="$work/$name.srt"
  read -r k_seconds k_kb < <(measure env XDG_DATA_HOME="$work/data-$name" KESTROVA_E2E_FAKE_BACKEND=1 \
    "$kestrova" translate "$input" -o "$work/$name.out.srt" --force)
  read -r f_seconds f_kb < <(measure ffmpeg -v error -nostdin -y -i "$input" "$work/$name.ff.srt")
  python3 - "$name" "$(stat -c %s "$input")" "$(grep -c -- '-->' "$input")" \
    "$k_seconds" "$k_kb" "$f_seconds" "$f_kb" <<'PY'
import sys
name, size, cues = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ks, kkb, fs, fkb = float(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7])
print(f"{name}: {cues} cues, {size / 1e6:.1f} MB")
print(f"  kestrova translate (fake backend): {ks:7.2f} s  peak {kkb / 1024:6.1f} MB "
      f"({kkb * 1024 / size:.1f}x the file)")
print(f"  ffmpeg -i in.srt out.srt:          {fs:7.2f} s  peak {fkb / 1024:6.1f} MB")
print(f"  ratio time kestrova/ffmpeg: {ks / fs:.2f}   ratio memory kestrova/ffmpeg: {kkb / fkb:.2f}")
PY
done
