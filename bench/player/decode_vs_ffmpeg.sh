#!/usr/bin/env bash
# Decoding speed of three minutes of MP3 by the player's Decoder beside FFmpeg's command line on
# the same file, and the memory a decoded minute holds against its raw PCM size.
#
#   bench/player/decode_vs_ffmpeg.sh [build-folder]
#
# The build folder (default build/decode-bench) is configured as an optimised build without
# sanitizers and the benchmark program is built there.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/decode-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBELMIRRA_SANITIZE=OFF \
  -DBELMIRRA_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_player >/dev/null
bench=$build/bench/player/bench_player

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mp3=$work/accompaniment.mp3
ffmpeg -nostdin -v error -y -f lavfi \
  -i 'aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)|0.3*sin(2*PI*330*t)+0.1*random(0):s=44100:d=180' \
  -c:a libmp3lame -b:a 192k "$mp3"

# The best of five wall times of a command, in seconds.
best_of_five() {
  local best=
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    local took=$(((end - start) / 1000))
    if [[ -z $best || $took -lt $best ]]; then best=$took; fi
  done
  python3 -c "print($best / 1e6)"
}

ffmpeg_null=$(best_of_five ffmpeg -nostdin -v error -i "$mp3" -f null -)
# The same work as the Decoder: to stereo 16-bit at 48 kHz.
ffmpeg_s16=$(best_of_five ffmpeg -nostdin -v error -i "$mp3" -f s16le -ar 48000 -ac 2 -)

json=$work/bench.json
BELMIRRA_BENCH_MP3=$mp3 "$bench" --benchmark_filter='BM_Decode' --benchmark_repetitions=5 \
  --benchmark_format=json >"$json"

python3 - "$json" "$ffmpeg_null" "$ffmpeg_s16" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
ffmpeg_null, ffmpeg_s16 = float(sys.argv[2]), float(sys.argv[3])
decode = [r for r in runs if r["name"].startswith("BM_DecodeMp3") and r.get("run_type") == "iteration"]
ours = min(r["real_time"] for r in decode) / 1000.0  # ms to s
audio_s = decode[0]["audio_s"]
memory = [r for r in runs if r["name"].startswith("BM_DecodedMemoryPerMinute")][0]
print(f"MP3, {audio_s:.1f} s of stereo 44.1 kHz 192 kbit/s (best of 5 runs each):")
print(f"  Decoder (to 48 kHz stereo s16, into memory) {ours:8.3f} s  {audio_s / ours:7.1f}x real time")
print(f"  ffmpeg -i F -f null -                       {ffmpeg_null:8.3f} s  ratio Decoder/ffmpeg {ours / ffmpeg_null:.2f}")
print(f"  ffmpeg -i F -f s16le -ar 48000 -ac 2 -      {ffmpeg_s16:8.3f} s  ratio Decoder/ffmpeg {ours / ffmpeg_s16:.2f}")
print(f"Memory held per minute of accompaniment: {memory['MiB_per_min']:.2f} MiB "
      f"(raw PCM {memory['raw_MiB_per_min']:.2f} MiB, ratio {memory['held_over_raw']:.3f})")
PY
