#!/usr/bin/env bash
# The program's whole job beside the peers a user could pick instead, each at its best, side by
# side in one run; each figure min / median / max over RUNS interleaved pairs:
#   - on PulseAudio and on PipeWire, each a private server of its own: playing a 3-minute
#     accompaniment and recording over it for SECONDS, the program against ffplay -nodisp plus
#     a recorder speaking the server's own protocol (PulseAudio: ffplay on SDL's PulseAudio
#     driver and parecord; PipeWire: ffplay on SDL's native PipeWire driver and pw-record); CPU
#     of the clients, of the server's processes and of the X server the window is drawn on
#     (a private Xvfb), and wake-ups a second of each; idle; memory; launch
#     (session_vs_peers.py);
#   - decoding a 60-minute MP3 against `ffmpeg -ar 48000 -f null` (decode_vs_ffmpeg.sh);
#   - memory with a 3-hour accompaniment, 30 minutes played (accompaniment_memory.sh);
# and at the end one table of the figures above beside their goals.
#
#   bench/player/session_vs_peers.sh [build-folder] [seconds] [runs] [take-minutes]
# BELMIRRA_BENCH_SERVER picks the servers (default "pulseaudio pipewire"); the take of
# TAKE_MINUTES over the 3-hour accompaniment runs on the first only. BELMIRRA_BENCH_X=0 draws
# the window offscreen instead of on Xvfb. BELMIRRA_BENCH_PARTS limits the parts run (default
# "session decode memory").
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/player
build=${1:-$root/build/release}
seconds=${2:-60}
runs=${3:-3}
take_minutes=${4:-10}
driver=$build/bench/player/session_driver
[ -x "$driver" ] || { echo "build $driver first (an optimised build with -DBELMIRRA_BENCH=ON)" >&2; exit 2; }

if [ -n "${BELMIRRA_TEST_SERVER:-}" ]; then
  # One server's part, beside the private server scripts/with-test-server started.
  exec python3 "$here/session_vs_peers.py" "$driver" "$seconds" "$runs" "$take_minutes" \
    "$BELMIRRA_BENCH_SHORT" "$BELMIRRA_BENCH_LONG" "$BELMIRRA_BENCH_WORK" "$BELMIRRA_TEST_SERVER" \
    "$BELMIRRA_BENCH_RESULTS" "${BELMIRRA_BENCH_X_PID:-}"
fi

work=$(mktemp -d /var/tmp/belmirra-session-bench.XXXXXX)
x_pid=
finish() {
  if [ -n "$x_pid" ]; then kill "$x_pid" 2>/dev/null || true; wait "$x_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
parts=" ${BELMIRRA_BENCH_PARTS:-session decode memory} "

if [[ "$parts" == *" session "* ]]; then
  short=$work/three-minutes.mp3
  long=$work/three-hours.wav
  ffmpeg -nostdin -v error -y -f lavfi \
    -i 'aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)|0.3*sin(2*PI*330*t)+0.1*random(0):s=44100:d=180' \
    -c:a libmp3lame -b:a 192k "$short"
  ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=10800' \
    -ac 2 -c:a pcm_s16le "$long"

  # The window is drawn as on a desktop, so what drawing it costs the X server is counted: a
  # private Xvfb on a display number it picks itself.
  if [ "${BELMIRRA_BENCH_X:-1}" != 0 ] && command -v Xvfb >/dev/null; then
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" >/dev/null 2>&1 &
    x_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=:$(cat "$work/display") QT_QPA_PLATFORM=xcb BELMIRRA_BENCH_X_PID=$x_pid
  else
    export QT_QPA_PLATFORM=offscreen
  fi
  export BELMIRRA_BENCH_SHORT=$short BELMIRRA_BENCH_LONG=$long BELMIRRA_BENCH_WORK=$work
  minutes=$take_minutes
  for server in ${BELMIRRA_BENCH_SERVER:-pulseaudio pipewire}; do
    BELMIRRA_BENCH_RESULTS=$work/session-${server%%:*}.json \
      "$root/scripts/with-test-server" "$server" "$0" "$build" "$seconds" "$runs" "$minutes"
    minutes=0
  done
fi

if [[ "$parts" == *" decode "* ]]; then
  BELMIRRA_BENCH_RESULTS=$work/decode.json bash "$here/decode_vs_ffmpeg.sh" "$build" "$runs"
fi

if [[ "$parts" == *" memory "* ]]; then
  bash "$here/accompaniment_memory.sh" "$build" | tee "$work/memory.txt"
fi

python3 - "$work" ${BELMIRRA_BENCH_SERVER:-pulseaudio pipewire} <<'PY'
import json, os, re, statistics, sys
work = sys.argv[1]
# In the order the servers ran, as the tables above.
sessions = [f"{work}/session-{server.split(':')[0]}.json" for server in sys.argv[2:]]

def spread(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"

def median(values):
    return statistics.median(values)

rows = []
for path in filter(os.path.exists, sessions):
    r = json.load(open(path))
    ours, peer = r["ours"], r["peer"]
    name = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}.get(r["server"], r["server"])
    total = lambda x: x["client_cpu"] + x["server_cpu"]
    rows.append((f"{name}: (program + server) / ({r['peers']} + server), s/min",
                 f"{median([x['client_cpu'] for x in ours]):.2f} + {median([x['server_cpu'] for x in ours]):.2f}",
                 f"{median([x['client_cpu'] for x in peer]):.2f} + {median([x['server_cpu'] for x in peer]):.2f}",
                 spread([total(o) / total(p) for o, p in zip(ours, peer)]), "<= 0.6"))
    rows.append((f"{name}: the same with the X server counted, s/min",
                 f"{median([total(x) + x.get('x_cpu', 0) for x in ours]):.2f}",
                 f"{median([total(x) + x.get('x_cpu', 0) for x in peer]):.2f}",
                 spread([(total(o) + o.get("x_cpu", 0)) / (total(p) + p.get("x_cpu", 0))
                         for o, p in zip(ours, peer)]), "<= 0.6"))
    if "x_cpu" in ours[0]:
        rows.append((f"{name}: the program's cost to the X server (Xvfb), s/min",
                     spread([x["x_cpu"] for x in ours]), spread([x["x_cpu"] for x in peer]), "-",
                     "counted"))
    rows.append((f"{name}: the server's wake-ups a second",
                 spread([x["server_wakeups"] for x in ours]), spread([x["server_wakeups"] for x in peer]),
                 spread([o["server_wakeups"] / p["server_wakeups"] for o, p in zip(ours, peer)]),
                 "<= peer"))
    rows.append((f"{name}: the clients' wake-ups a second",
                 spread([x["client_wakeups"] for x in ours]), spread([x["client_wakeups"] for x in peer]),
                 spread([o["client_wakeups"] / p["client_wakeups"] for o, p in zip(ours, peer)]), "-"))
    long_ours, long_peer = r["long_ours"], r["long_peer"]
    rows.append((f"{name}: Rss playing and recording over 3 hours, MiB",
                 spread([x["rss"] for x in long_ours]), spread([x["rss"] for x in long_peer]),
                 spread([o["rss"] / p["rss"] for o, p in zip(long_ours, long_peer)]), "< 150"))
if os.path.exists(f"{work}/decode.json"):
    for d in json.load(open(f"{work}/decode.json")):
        if d["minutes"] != 60:
            continue
        rows.append(("decoding a 60-minute MP3, CPU s, against ffmpeg -ar 48000 -f null",
                     f"{median(d['ours_cpu']):.2f}", f"{median(d['peer_cpu']):.2f}",
                     spread([o / p for o, p in zip(d["ours_cpu"], d["peer_cpu"])]), "<= 1.0"))
if os.path.exists(f"{work}/memory.txt"):
    text = open(f"{work}/memory.txt").read()
    hwm = re.search(r"VmHWM ([\d.]+)", text)
    played = re.findall(r"^played .*VmRSS +([\d.]+) +RssFile +([\d.]+)", text, re.M)
    if hwm and played:
        rows.append(("memory, 3-hour accompaniment, 30 minutes played: Rss at the end (RssFile), "
                     "the most at any point, MiB",
                     f"{float(played[-1][0]):.0f} ({float(played[-1][1]):.0f}), most {float(hwm.group(1)):.0f}",
                     "-", "-", "< 150"))
if rows:
    print("== summary: medians, ratios min / median / max over the pairs")
    widths = [max(len(row[i]) for row in rows) for i in range(1, 5)]
    print(f"{'':{0}}{'program':>{widths[0]}}  {'peer':>{widths[1]}}  {'ratio':>{widths[2]}}  goal")
    for row in rows:
        print(row[0])
        print(f"    {row[1]:>{widths[0]}}  {row[2]:>{widths[1]}}  {row[3]:>{widths[2]}}  {row[4]}")
PY
