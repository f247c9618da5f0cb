#!/usr/bin/env bash
# The player's memory with a three-hour accompaniment (bench/player/accompaniment_memory): decoded
# whole, then 30 minutes played from the start at 30 times a device's pace, with a seek back
# every 47 s. Prints VmRSS, RssFile and RssAnon once decoded and every five minutes played, and
# VmHWM, the most held at any point (goal: under 150 MiB).
#
#   bench/player/accompaniment_memory.sh [build-folder] [minutes-played] [speed]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
minutes=${2:-30}
speed=${3:-30}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBELMIRRA_SANITIZE=OFF \
  -DBELMIRRA_TESTS=OFF -DBELMIRRA_BENCH=ON >/dev/null
cmake --build "$build" --target accompaniment_memory >/dev/null

# On disk, where /tmp may be memory: some 1.9 GiB at 44.1 kHz, so the player resamples too.
work=$(mktemp -d /var/tmp/belmirra-memory-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=220:sample_rate=44100:duration=10800" \
  -ac 2 -c:a pcm_s16le "$work/three-hours.wav"
echo "== a three-hour accompaniment, $minutes minutes played at ${speed}x"
"$build/bench/player/accompaniment_memory" "$work/three-hours.wav" "$minutes" "$speed"
