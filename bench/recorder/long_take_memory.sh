#!/usr/bin/env bash
# The program's anonymous memory (RssAnon) through a three-hour take over a three-hour
# accompaniment (bench/recorder/long_take_memory: the real window, player and recorder on the
# simulated device, faster than real time, the take kept on disk as the program keeps it). Prints
# RssAnon, RssFile and VmRSS once decoded and every 15 minutes of take, then the most RssAnon held
# (goal: under 120 MiB).
#
#   bench/recorder/long_take_memory.sh [build-folder] [minutes]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
minutes=${2:-180}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBELMIRRA_SANITIZE=OFF \
  -DBELMIRRA_TESTS=OFF -DBELMIRRA_BENCH=ON >/dev/null
cmake --build "$build" --target long_take_memory >/dev/null

# On disk, where /tmp may be memory: the accompaniment (some 1.9 GiB at 44.1 kHz, so the player
# resamples too), its decoded frames and the take (about 1 GiB).
work=$(mktemp -d /var/tmp/belmirra-long-take.XXXXXX)
trap 'rm -rf "$work"' EXIT
seconds=$(awk -v m="$minutes" 'BEGIN { print m * 60 }')
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=220:sample_rate=44100:duration=$seconds" \
  -ac 2 -c:a pcm_s16le "$work/accompaniment.wav"
echo "== a $minutes-minute take over a $minutes-minute accompaniment"
"$build/bench/recorder/long_take_memory" "$work/accompaniment.wav" "$minutes" \
  "$work/state"
