#!/usr/bin/env bash
# The recorder against its peers, printing every figure:
#   - CPU time per minute of recording from the sound server, beside parecord recording the same
#     source for the same time (ratio);
#   - memory the take holds per minute against its raw size (ratio, limit 1.0);
#   - saving a 30-minute take against cp (plus sync, as the save flushes too) of a file of the
#     same size, min/median/max over alternating runs and of each pair's ratio: the take read
#     from its file in the state folder, as the program keeps it, and from memory, as a take
#     lives once its folder cannot take it.
# Usage: bench/recorder/compare_with_peers.sh [build folder] [seconds] [runs] [all|save]
# Without a sound server in the environment it runs itself beside a private one (not for the
# save alone, which needs none).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/recorder-release}
seconds=${2:-20}
runs=${3:-3}  # of the save against cp + sync
what=${4:-all}
bench=$build/bench/recorder/bench_recorder
[ -x "$bench" ] || { echo "build $bench first (a Release build without sanitizers)" >&2; exit 2; }

if [ -z "${PULSE_SERVER:-}" ] && [ "$what" != save ]; then
  exec "$root/scripts/with-test-server" pulseaudio "$0" "$build" "$seconds" "$runs" "$what"
fi

work=$(mktemp -d /var/tmp/belmirra-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# CPU seconds (user + system, all threads, to the microsecond) of a command; with a second
# argument, the command is interrupted (as a user would stop parecord) after that many seconds.
cpu_of() {
  python3 - "$@" <<'PY'
import os, signal, subprocess, sys, time
seconds, command = float(sys.argv[1]), sys.argv[2:]
child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if seconds > 0:
    time.sleep(seconds)
    child.send_signal(signal.SIGINT)
_, _, usage = os.wait4(child.pid, 0)
print("%.4f" % (usage.ru_utime + usage.ru_stime))
PY
}

if [ "$what" != save ]; then
echo "== CPU per minute of recording (${seconds} s from the default source)"
ours=$(cpu_of 0 "$bench" --record-seconds="$seconds" --record-file="$work/ours.wav")
# Connecting, starting both streams and saving, without the recording itself.
startup=$(cpu_of 0 "$bench" --record-seconds=0 --record-file="$work/empty.wav")
theirs=$(cpu_of "$seconds" parecord --channels=1 --rate=48000 --format=s16le --file-format=wav \
  "$work/parecord.wav")
awk -v o="$ours" -v z="$startup" -v t="$theirs" -v s="$seconds" 'BEGIN {
  printf "belmirra  %.4f s CPU, %.4f s per minute (%.4f s of it starting and saving)\n", o, o * 60 / s, z
  printf "parecord  %.4f s CPU, %.4f s per minute\n", t, t * 60 / s
  # Not a ratio of like with like: the recorder keeps the playback stream running too and
  # parecord records alone from a sink that may sleep. bench/player/session_vs_peers.sh sets
  # the whole job beside the whole peer pipeline, the server counted on both sides.
  if (t > 0) printf "belmirra/parecord  %.2f (%.2f without start and save; not like with like, see bench/player/session_vs_peers.sh)\n", o / t, (o - z) / t
}'

# Where our CPU goes: each thread's run time shortly before the recording ends.
"$bench" --record-seconds="$seconds" --record-file="$work/threads.wav" >/dev/null 2>&1 &
pid=$!
sleep "$(awk -v s="$seconds" 'BEGIN { print s - 1 }')"
for task in /proc/$pid/task/*; do
  printf "  thread %-16s %8.4f s\n" "$(cat "$task/comm")" \
    "$(awk '{ print $1 / 1e9 }' "$task/schedstat")"
done
wait $pid || true
echo "  (take-writer places the audio; threaded-ml is the sound server connection, which also"
echo "   drives the playback stream; the rest is the main thread)"

echo "== memory held per minute of take against its raw size (limit 1.0)"
"$bench" --benchmark_filter=BM_TakeMemoryPerRawSize --benchmark_format=console 2>/dev/null |
  awk '/BM_TakeMemoryPerRawSize/ { for (i = 1; i <= NF; i++) if ($i ~ /^held_per_raw=/) {
    split($i, kv, "="); printf "%s  ratio %s\n", $1, kv[2] } }'

fi

save_against_cp() {
  local take_in=$1
  echo "== saving a 30-minute take (in $take_in) against cp + sync of a file of the same size, $runs runs each"
  # Alternately, so both see the same machine and the same disk; each copy is of the file the save
  # before it wrote, read back from the page cache as the take is read from memory.
  for run in $(seq "$runs"); do
    save=$("$bench" --save-minutes=30 --save-file="$work/take.wav" --take-in="$take_in")
    rm -f "$work/copy.wav"
    # What the file system still owes before cp's clock starts, it pays now: the blocks of a file
    # replaced or removed are freed (and, mounted with discard, discarded) at the next journal
    # commit, which would otherwise come with cp's sync and charge it for the save's old take.
    # The save starts as settled, after the sync of the copy before it.
    sync -f "$work"
    start=$(date +%s.%N)
    cp "$work/take.wav" "$work/copy.wav" && sync "$work/copy.wav"
    end=$(date +%s.%N)
    echo "$save $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') $(stat -c %s "$work/take.wav")"
  done | sort -n -k1 | awk '
    function spread(values, n,   sorted, i, j, t) {
      for (i = 1; i <= n; i++) sorted[i] = values[i]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
        if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
      return sprintf("%7.3f %7.3f %7.3f", sorted[1],
                     n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2, sorted[n])
    }
    { save[NR] = $1; copy[NR] = $2; ratio[NR] = $1 / $2; bytes = $3 }
    END {
      printf "  min median max\n"
      printf "  save s          %s  (%.0f MB/s at the median)\n", spread(save, NR), bytes / 1e6 / (save[int((NR + 1) / 2)])
      printf "  cp+sync s       %s\n", spread(copy, NR)
      printf "  ratio save/cp (pairwise, limit 1.2)  %s\n", spread(ratio, NR)
    }'
}

save_against_cp file
save_against_cp memory
