#!/usr/bin/env bash
# Decoding MP3 by the player's Decoder, as a whole process (bench/player/decode_file), beside
# FFmpeg's command line doing the same job (`ffmpeg -i F -ar 48000 -f null -`: decoded and
# resampled to the engine's rate) on the same file, side by side in one run: at 3 and at 60
# minutes, each pair run alternately RUNS times; wall and CPU time, and each pair's ratio as
# min/median/max. Also the page faults and the anonymous resident memory the decode leaves.
# With BELMIRRA_BENCH_RESULTS set, the times are also written there (JSON, a list of sizes).
#
#   bench/player/decode_vs_ffmpeg.sh [build-folder] [runs]
#
# The build folder (default build/decode-bench) is configured as an optimised build without
# sanitizers, with the benchmarks, and decode_file is built there.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/decode-bench}
runs=${2:-5}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBELMIRRA_SANITIZE=OFF \
  -DBELMIRRA_TESTS=OFF -DBELMIRRA_BENCH=ON >/dev/null
cmake --build "$build" --target decode_file >/dev/null
decode=$build/bench/player/decode_file

work=$(mktemp -d /var/tmp/belmirra-decode-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

for minutes in 3 60; do
  mp3=$work/accompaniment-$minutes.mp3
  ffmpeg -nostdin -v error -y -f lavfi \
    -i "aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)|0.3*sin(2*PI*330*t)+0.1*random(0):s=44100:d=$((minutes * 60))" \
    -c:a libmp3lame -b:a 192k "$mp3"
  python3 - "$runs" "$minutes" "$mp3" "$decode" <<'PY'
import os, statistics, subprocess, sys, time
runs, minutes, mp3, decode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

def run(command):
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = child.stdout.read().decode()
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime, usage.ru_stime, out

def spread(values):
    return f"{min(values):7.3f} {statistics.median(values):7.3f} {max(values):7.3f}"

ours, peer = [], []
for _ in range(runs):  # alternately, so both see the same machine
    ours.append(run([decode, mp3]))
    peer.append(run(["ffmpeg", "-nostdin", "-v", "error", "-i", mp3, "-ar", "48000", "-f", "null", "-"]))
facts = dict(zip(*[iter(ours[-1][3].split())] * 2))
print(f"== {minutes} minutes of MP3 (44.1 kHz stereo 192 kbit/s), {runs} runs each, min median max")
print(f"  decode_file wall s                 {spread([r[0] for r in ours])}")
print(f"  ffmpeg -ar 48000 -f null wall s    {spread([r[0] for r in peer])}")
print(f"  ratio wall (pairwise)              {spread([o[0] / p[0] for o, p in zip(ours, peer)])}")
print(f"  decode_file CPU s (of it system)   {spread([r[1] for r in ours])}  ({statistics.median([r[2] for r in ours]):.3f})")
print(f"  ffmpeg CPU s (of it system)        {spread([r[1] for r in peer])}  ({statistics.median([r[2] for r in peer]):.3f})")
print(f"  ratio CPU (pairwise)               {spread([o[1] / p[1] for o, p in zip(ours, peer)])}")
print(f"  decode_file: {facts['minor_faults']} minor and {facts['major_faults']} major page faults, "
      f"RssAnon {int(facts['rss_anon_kib']) / 1024:.1f} MiB after the decode")
results = os.environ.get("BELMIRRA_BENCH_RESULTS")
if results:
    import json
    done = json.load(open(results)) if os.path.exists(results) else []
    done.append(dict(minutes=int(minutes), ours_cpu=[r[1] for r in ours], peer_cpu=[r[1] for r in peer],
                     ours_wall=[r[0] for r in ours], peer_wall=[r[0] for r in peer]))
    json.dump(done, open(results, "w"))
PY
done
