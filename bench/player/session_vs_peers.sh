#!/usr/bin/env bash
# The program's whole job beside the peer pipeline a user could pick instead, side by side in
# one run on a private sound server, each figure min/median/max over RUNS alternating runs:
#   - playing an accompaniment and recording over it for SECONDS: the program (session_driver
#     play-record) against `ffplay -nodisp` plus `parecord` running at the same time, CPU per
#     minute of the clients and of the sound server's processes on each side, and the ratio, and
#     the program's own by thread;
#   - idle, window open, the accompaniment loaded, nothing playing: CPU per minute and wake-ups
#     (context switches) a second of the program and of the server;
#   - anonymous resident memory (RssAnon) while playing and recording over a 3-minute and a
#     3-hour accompaniment, against ffplay plus parecord on the same file; and the program's
#     alone at the end of a TAKE_MINUTES take over the 3-hour accompaniment (one run: it takes
#     that long in real time; 0 leaves it out);
#   - launch to window shown.
#
#   bench/player/session_vs_peers.sh [build-folder] [seconds] [runs] [take-minutes]
# Without a private server in the environment it runs itself beside one (pulseaudio; set
# BELMIRRA_BENCH_SERVER=pipewire for PipeWire).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
seconds=${2:-60}
runs=${3:-3}
take_minutes=${4:-10}
driver=$build/bench/player/session_driver
[ -x "$driver" ] || { echo "build $driver first (an optimised build with -DBELMIRRA_BENCH=ON)" >&2; exit 2; }
if [ -z "${BELMIRRA_TEST_SERVER:-}" ]; then
  exec "$root/scripts/with-test-server" "${BELMIRRA_BENCH_SERVER:-pulseaudio}" "$0" "$build" "$seconds" "$runs" "$take_minutes"
fi

work=$(mktemp -d /var/tmp/belmirra-session-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
short=$work/three-minutes.mp3
long=$work/three-hours.wav
ffmpeg -nostdin -v error -y -f lavfi \
  -i 'aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)|0.3*sin(2*PI*330*t)+0.1*random(0):s=44100:d=180' \
  -c:a libmp3lame -b:a 192k "$short"
ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=10800' \
  -ac 2 -c:a pcm_s16le "$long"

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} SDL_AUDIODRIVER=pulseaudio
python3 - "$driver" "$seconds" "$runs" "$short" "$long" "$work" "$BELMIRRA_TEST_SERVER" "$take_minutes" <<'PY'
import os, signal, statistics, subprocess, sys, time
driver, seconds, runs, short, long, work, server_kind, take_minutes = sys.argv[1:]
seconds, runs, take_minutes = float(seconds), int(runs), float(take_minutes)
tick = os.sysconf("SC_CLK_TCK")
runtime = os.environ["XDG_RUNTIME_DIR"]

def cpu(pid):  # user + system seconds of all threads
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

def switches(pid):  # context switches of all threads: each one a wake-up or a preemption
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:  # a thread may end meanwhile
            for line in open(f"/proc/{pid}/task/{task}/status"):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total

def thread_cpu(pid):  # seconds run by each thread, by name; the main thread is the UI's
    seconds = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:  # a thread may end meanwhile
            name = "UI" if task == str(pid) else open(f"/proc/{pid}/task/{task}/comm").read().strip()
            ran = int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0]) / 1e9
        except OSError:
            continue
        seconds[name] = seconds.get(name, 0.0) + ran
    return seconds

def rss_anon_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) / 1024
    return 0.0

def server_pids():  # this run's sound server processes
    pids = []
    # scripts/with-test-server keeps each daemon's process id beside the runtime folder.
    folder = os.path.join(os.path.dirname(runtime), "pids")
    candidates = [open(os.path.join(folder, f)).read().strip() for f in os.listdir(folder)] \
        if os.path.isdir(folder) else []
    for pid in filter(str.isdigit, candidates + os.listdir("/proc")):
        try:
            comm = open(f"/proc/{pid}/comm").read().strip()
            if comm not in ("pulseaudio", "pipewire", "wireplumber", "pipewire-pulse"):
                continue
            if pid in candidates or f"XDG_RUNTIME_DIR={runtime}".encode() in \
                    open(f"/proc/{pid}/environ", "rb").read().split(b"\0"):
                if int(pid) not in pids:
                    pids.append(int(pid))
        except OSError:
            pass
    return pids

def snapshot(pids):
    return sum(cpu(p) for p in pids), sum(switches(p) for p in pids)

def ours(mode, accompaniment, seconds=seconds):
    child = subprocess.Popen([driver, mode, str(int(seconds)), accompaniment, f"{work}/take.wav"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in child.stdout:
        if line.startswith("ready"):
            break
    time.sleep(1)  # the streams settle
    servers = server_pids()
    start, server_start, t0 = snapshot([child.pid]), snapshot(servers), time.monotonic()
    threads_start = thread_cpu(child.pid)
    # Each thread's share is read shortly before the phase ends: the program's threads end soon
    # after it, some before the line below is read.
    time.sleep(max(0.0, seconds - 3))
    threads_end, threads_span = thread_cpu(child.pid), time.monotonic() - t0
    line = child.stdout.readline()  # rss_anon_kib, printed at the phase's end
    end, server_end, t1 = snapshot([child.pid]), snapshot(servers), time.monotonic()
    rss = int(line.split()[1]) / 1024
    child.wait()
    span = t1 - t0
    return dict(cpu=(end[0] - start[0]) * 60 / span, wakeups=(end[1] - start[1]) / span,
                server_cpu=(server_end[0] - server_start[0]) * 60 / span,
                server_wakeups=(server_end[1] - server_start[1]) / span, rss=rss,
                threads={name: (ran - threads_start.get(name, 0.0)) * 60 / threads_span
                         for name, ran in threads_end.items()})

def peers(accompaniment):
    players = [subprocess.Popen(["ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", accompaniment],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
               subprocess.Popen(["parecord", "--file-format=wav", f"{work}/peer.wav"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    time.sleep(2)  # both streams running, as ours after "ready"
    servers = server_pids()
    pids = [p.pid for p in players]
    start, server_start, t0 = snapshot(pids), snapshot(servers), time.monotonic()
    time.sleep(seconds - 1)
    end, server_end, t1 = snapshot(pids), snapshot(servers), time.monotonic()
    rss = sum(rss_anon_mib(p) for p in pids)
    for p in players:
        p.send_signal(signal.SIGINT)
    for p in players:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    span = t1 - t0
    return dict(cpu=(end[0] - start[0]) * 60 / span, server_cpu=(server_end[0] - server_start[0]) * 60 / span,
                rss=rss)

def spread(values, unit=""):
    return f"{min(values):8.3f} {statistics.median(values):8.3f} {max(values):8.3f}{unit}"

print(f"== {server_kind}: {runs} runs each, {seconds:.0f} s a phase; min median max")
ours_runs, peer_runs = [], []
for _ in range(runs):
    ours_runs.append(ours("play-record", short))
    peer_runs.append(peers(short))
print("playing and recording, CPU s a minute:")
print(f"  program                         {spread([r['cpu'] for r in ours_runs])}")
print(f"  server beside the program       {spread([r['server_cpu'] for r in ours_runs])}")
print(f"  ffplay + parecord               {spread([r['cpu'] for r in peer_runs])}")
print(f"  server beside ffplay + parecord {spread([r['server_cpu'] for r in peer_runs])}")
print(f"  ratio, with the server (pairwise) "
      f"{spread([(o['cpu'] + o['server_cpu']) / (p['cpu'] + p['server_cpu']) for o, p in zip(ours_runs, peer_runs)])}")
print(f"  ratio, clients only (pairwise)    {spread([o['cpu'] / p['cpu'] for o, p in zip(ours_runs, peer_runs)])}")
print("  the program's threads, CPU s a minute (UI: the main thread; one name summed; a thread that\n"
      "  names itself nothing keeps the program's, as PipeWire's data thread does):")
for name in sorted({name for r in ours_runs for name in r["threads"]}):
    print(f"    {name:29s} {spread([r['threads'].get(name, 0.0) for r in ours_runs])}")

idle = [ours("idle", short) for _ in range(runs)]
print("idle, window open, 3-minute accompaniment loaded:")
print(f"  program CPU s a minute          {spread([r['cpu'] for r in idle])}  "
      f"({statistics.median([r['cpu'] for r in idle]) / 60 * 100:.3f} % of a core)")
print(f"  program wake-ups a second       {spread([r['wakeups'] for r in idle])}")
print(f"  server CPU s a minute           {spread([r['server_cpu'] for r in idle])}")
print(f"  server wake-ups a second        {spread([r['server_wakeups'] for r in idle])}")

print("RssAnon while playing and recording, MiB:")
for name, accompaniment, ours_list, peer_list in (("3 minutes", short, ours_runs, peer_runs),
                                                  ("3 hours", long, None, None)):
    if ours_list is None:
        ours_list = [ours("play-record", accompaniment) for _ in range(runs)]
        peer_list = [peers(accompaniment) for _ in range(runs)]
    print(f"  {name}: program {spread([r['rss'] for r in ours_list])}")
    print(f"  {name}: ffplay + parecord {spread([r['rss'] for r in peer_list])}")
    print(f"  {name}: ratio (pairwise) {spread([o['rss'] / p['rss'] for o, p in zip(ours_list, peer_list)])}")

if take_minutes > 0:
    # The take's audio is held in memory (about 5.5 MiB a minute), the accompaniment in a file.
    held = ours("play-record", long, take_minutes * 60)
    print(f"  3 hours, a {take_minutes:.0f}-minute take: program {held['rss']:8.3f} (limit 120)")

launch = []
for _ in range(max(runs, 5)):
    out = subprocess.run([driver, "launch", "0", short, f"{work}/take.wav"], capture_output=True,
                         text=True).stdout
    launch.append(float(out.split()[1]) / 1000)
print(f"launch to window shown, warm, s: {spread(launch)}")
PY
