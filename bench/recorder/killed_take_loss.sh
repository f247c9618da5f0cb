#!/usr/bin/env bash
# How much of a take a SIGKILL loses: the program (on the simulated device in real time, the
# take kept in a private state folder) is killed KILLS times at random instants 0.5 to 3 s into a
# take; each time the frames the take's file holds are compared with the take position last
# heard before the kill (said every 10 ms, so the figure is a little low, never high). Prints
# min/median/max frames lost, and the same in milliseconds. The peers lose, by their own design,
# up to about 5.5 s (Audacity's 1 MiB blocks) and 1.4 s (Ardour's 65 536-frame writes).
# Usage: bench/recorder/killed_take_loss.sh [build folder] [kills]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/test}
kills=${2:-10}
child=$build/tests/app/killed_take_child
[ -x "$child" ] || { echo "build $child first (BELMIRRA_TESTS=ON)" >&2; exit 2; }

python3 - "$child" "$kills" <<'PY'
import glob, os, random, signal, statistics, struct, subprocess, sys, tempfile, time, wave

child, kills = sys.argv[1], int(sys.argv[2])
work = tempfile.mkdtemp(prefix="belmirra-kill.")
accompaniment = os.path.join(work, "accompaniment.wav")
with wave.open(accompaniment, "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(bytes(4 * 48000 * 10))
lost = []
for k in range(kills):
    state = os.path.join(work, f"state{k}")
    env = dict(os.environ, XDG_STATE_HOME=state, QT_QPA_PLATFORM="offscreen")
    p = subprocess.Popen([child, accompaniment, os.path.join(work, "take.wav"), "record"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    target = random.uniform(500, 3000)
    heard = 0
    for line in p.stdout:
        line = line.decode()
        if line.startswith("at "):
            heard = int(line[3:]) * 48
            if heard >= target * 48:
                break
    p.send_signal(signal.SIGKILL)
    p.wait()
    wav = glob.glob(os.path.join(state, "belmirra", "*.wav"))[0]
    with open(wav, "rb") as f:
        data = f.read()
    data_size = struct.unpack_from("<I", data, 4092)[0]
    lost.append(max(0, heard - data_size // 2))
lost.sort()
print(f"frames lost to SIGKILL over {kills} kills: min {lost[0]} median {statistics.median(lost):g} "
      f"max {lost[-1]}  (ms: {lost[0] / 48:.1f} / {statistics.median(lost) / 48:.1f} / "
      f"{lost[-1] / 48:.1f})")
print("peers by design: Audacity up to ~5.5 s (1 MiB blocks), Ardour up to ~1.4 s (65536 frames)")
PY
