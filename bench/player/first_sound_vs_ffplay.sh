#!/usr/bin/env bash
# From a click on play to the first sound, beside `ffplay -nodisp -autoexit` from its launch to
# its first sound, side by side in one run on a private sound server, min/median/max over RUNS
# alternating runs:
#   - cold: the program's window open, the accompaniment decoded, no stream open yet;
#   - warm: a second after a stop, while the streams still linger;
#   - each against the device's own promise (outputDelay), and against ffplay (ratio).
# "Sound" is the first sample above -40 dBFS that reaches a reader of the null sink's monitor
# (parec at 5 ms, timed on arrival, less the samples after it in what arrived), the same reader
# for both; each run's instants are on the monotonic clock.
#
#   bench/player/first_sound_vs_ffplay.sh [build-folder] [runs]
# Without a private server in the environment it runs itself beside PulseAudio and then beside
# PipeWire at a quantum of 256 frames (set BELMIRRA_BENCH_SERVER to pick one).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
runs=${2:-3}
driver=$build/bench/player/session_driver
[ -x "$driver" ] || { echo "build $driver first (an optimised build with -DBELMIRRA_BENCH=ON)" >&2; exit 2; }
if [ -z "${BELMIRRA_TEST_SERVER:-}" ]; then
  status=0
  for server in ${BELMIRRA_BENCH_SERVER:-pulseaudio pipewire:256}; do
    "$root/scripts/with-test-server" "$server" "$0" "$build" "$runs" || status=1
  done
  exit $status
fi

work=$(mktemp -d /var/tmp/belmirra-first-sound.XXXXXX)
trap 'rm -rf "$work"' EXIT
accompaniment=$work/three-minutes.mp3
ffmpeg -nostdin -v error -y -f lavfi \
  -i 'aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)|0.3*sin(2*PI*330*t)+0.1*random(0):s=44100:d=180' \
  -c:a libmp3lame -b:a 192k "$accompaniment"

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} SDL_AUDIODRIVER=pulseaudio
python3 - "$driver" "$runs" "$accompaniment" "$work" "$BELMIRRA_TEST_SERVER${BELMIRRA_TEST_QUANTUM:+ at $BELMIRRA_TEST_QUANTUM frames}" <<'PY'
import array, os, signal, statistics, subprocess, sys, threading, time
driver, runs, accompaniment, work, server = sys.argv[1], int(sys.argv[2]), *sys.argv[3:]
rate = 48000
loud = int(32768 * 0.01)  # -40 dBFS: well above the null sink's silence, well below the tones
quiet_before = rate // 20  # an onset follows at least 50 ms of silence

# The monitor's reader: every onset of sound, as the monotonic instant its first loud sample
# arrived.
onsets, lock = [], threading.Lock()
reader = subprocess.Popen(["parec", "--raw", "--format=s16le", "--channels=1", f"--rate={rate}",
                           "--latency-msec=5"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
def listen():
    quiet = quiet_before
    while True:
        data = os.read(reader.stdout.fileno(), 65536)
        arrived = time.monotonic_ns()
        if not data:
            return
        samples = array.array("h", data[: len(data) // 2 * 2])
        for i, sample in enumerate(samples):
            if abs(sample) < loud:
                quiet += 1
                continue
            if quiet >= quiet_before:
                with lock:
                    onsets.append(arrived - (len(samples) - i) * 1_000_000_000 // rate)
            quiet = 0
threading.Thread(target=listen, daemon=True).start()
time.sleep(1)  # the reader runs

def first_sound_after(instant, give_up=5.0):
    deadline = time.monotonic() + give_up
    while time.monotonic() < deadline:
        with lock:
            later = [t for t in onsets if t >= instant]
        if later:
            return (min(later) - instant) / 1e6
        time.sleep(0.05)
    sys.exit(f"no sound reached the monitor within {give_up} s")

def ours():
    child = subprocess.Popen([driver, "first-sound", "1", accompaniment, f"{work}/take.wav"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    clicks = {}
    for line in child.stdout:
        if line.startswith("click"):
            _, kind, at, delay = line.split()
            clicks[kind] = (first_sound_after(int(at)), int(delay) * 1000 / rate)
    if child.wait() != 0 or len(clicks) != 2:
        sys.exit("session_driver first-sound failed")
    return clicks

def ffplay():
    time.sleep(0.5)  # silence before, so its onset is its own
    at = time.monotonic_ns()
    player = subprocess.Popen(["ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", accompaniment],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = first_sound_after(at)
    time.sleep(0.5)
    player.send_signal(signal.SIGINT)
    player.wait()
    time.sleep(0.5)
    return took

def spread(values, digits=1):
    return " ".join(f"{v:8.{digits}f}" for v in (min(values), statistics.median(values), max(values)))

ours_runs, peer_runs = [], []
for _ in range(runs):  # alternately, so both see the same machine
    ours_runs.append(ours())
    peer_runs.append(ffplay())
reader.kill()
print(f"== click to first sound on {server}: {runs} runs each; min median max")
for kind in ("cold", "warm"):
    heard = [r[kind][0] for r in ours_runs]
    print(f"  {kind}, click to sound ms              {spread(heard)}")
    print(f"  {kind}, outputDelay ms                 {spread([r[kind][1] for r in ours_runs])}")
    print(f"  {kind}, beyond outputDelay ms (<= 5)   {spread([r[kind][0] - r[kind][1] for r in ours_runs])}")
    print(f"  {kind}, ratio to ffplay (pairwise)     {spread([o[kind][0] / p for o, p in zip(ours_runs, peer_runs)], 2)}")
print(f"  ffplay -nodisp launch to sound ms    {spread(peer_runs)}")
PY
