"""The program's whole job beside the peer pipeline a user could pick instead, on the private
sound server this runs beside (see session_vs_peers.sh, which starts it once per server).

Each figure is min / median / max over RUNS interleaved pairs (the order flips every pair, so a
machine that grows busier weighs on both sides alike):
  - playing an accompaniment and recording over it: the program (session_driver play-record)
    against ffplay -nodisp and a recorder at their best on this server (PulseAudio: ffplay on
    SDL's PulseAudio driver and parecord; PipeWire: ffplay on SDL's native PipeWire driver and
    pw-record); CPU a minute of the clients, of the sound server's processes and of the X server
    the program's window is drawn on; wake-ups a second (context switches of every thread) of
    each; the program's own CPU by thread;
  - idle, window open, the accompaniment loaded, nothing playing;
  - resident memory while playing and recording over a 3-hour accompaniment, beside the peers on
    the same file; and the program's alone at the end of a TAKE_MINUTES take (0 leaves it out);
  - launch to window shown.
It prints each table as it goes and writes every figure to RESULTS (JSON) for the summary.

  session_vs_peers.py DRIVER SECONDS RUNS TAKE_MINUTES SHORT LONG WORK SERVER RESULTS [XPID]
"""
import json, os, signal, statistics, subprocess, sys, time

(driver, seconds, runs, take_minutes, short, long_file, work, server_kind,
 results_path) = sys.argv[1:10]
x_pid = int(sys.argv[10]) if len(sys.argv) > 10 and sys.argv[10] else None
seconds, runs, take_minutes = float(seconds), int(runs), float(take_minutes)
tick = os.sysconf("SC_CLK_TCK")
runtime = os.environ["XDG_RUNTIME_DIR"]
pipewire = server_kind == "pipewire"
# The phases that only look at memory or at the program alone need less time than CPU does.
short_phase = min(seconds, 20.0)


def cpu(pid):  # user + system seconds of all threads, ended ones included
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / tick


def threads(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []


def switches(pid):  # context switches of each live thread: each one a wake-up or a preemption
    counts = {}
    for task in threads(pid):
        try:  # a thread may end meanwhile
            counts[(pid, task)] = sum(
                int(line.split()[1]) for line in open(f"/proc/{pid}/task/{task}/status")
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return counts


def thread_figures(pid):  # (seconds run, context switches) of each thread, by name
    figures = {}
    for task in threads(pid):
        try:  # a thread may end meanwhile
            name = "UI" if task == str(pid) else open(f"/proc/{pid}/task/{task}/comm").read().strip()
            ran = int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0]) / 1e9
            woke = 0
            for line in open(f"/proc/{pid}/task/{task}/status"):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    woke += int(line.split()[1])
        except OSError:
            continue
        was = figures.get(name, (0.0, 0))
        figures[name] = (was[0] + ran, was[1] + woke)
    return figures


def status_mib(pid, field):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def server_pids():  # this run's sound server processes, by name
    pids = {}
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
                pids.setdefault(comm, int(pid))
        except OSError:
            pass
    return pids


class Window:
    """CPU and wake-ups of groups of processes over one stretch of time."""

    def __init__(self, groups):
        self.groups = groups  # name -> [pid]
        self.start = self.read()
        self.t0 = time.monotonic()

    def read(self):
        return {name: (sum(cpu(p) for p in pids), {k: v for p in pids for k, v in switches(p).items()})
                for name, pids in self.groups.items()}

    def end(self):
        end, span = self.read(), time.monotonic() - self.t0
        out = {}
        for name in self.groups:
            out[f"{name}_cpu"] = (end[name][0] - self.start[name][0]) * 60 / span
            # Only threads alive at the end count: one that ended took its figures with it, and
            # subtracting what it had at the start would make the figure negative.
            out[f"{name}_wakeups"] = sum(count - self.start[name][1].get(task, 0)
                                         for task, count in end[name][1].items()) / span
        return out


def groups_beside(clients):
    servers = server_pids()
    groups = {"client": clients, "server": list(servers.values())}
    for name, pid in servers.items():
        groups[f"server:{name}"] = [pid]
    if x_pid:
        groups["x"] = [x_pid]
    return groups


def ours(mode, accompaniment, span=seconds):
    child = subprocess.Popen([driver, mode, str(int(span)), accompaniment, f"{work}/take.wav"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in child.stdout:
        if line.startswith("ready"):
            break
    time.sleep(1)  # the streams settle
    window = Window(groups_beside([child.pid]))
    threads_start, t0 = thread_figures(child.pid), time.monotonic()
    # Each thread's share is read shortly before the phase ends: the program's threads end soon
    # after it, some before the line below is read.
    time.sleep(max(0.0, span - 3))
    threads_end, threads_span = thread_figures(child.pid), time.monotonic() - t0
    line = child.stdout.readline()  # "memory RSS_KIB RSS_ANON_KIB", printed at the phase's end
    result = window.end()
    child.wait()
    _, rss, rss_anon = line.split()
    result.update(rss=int(rss) / 1024, rss_anon=int(rss_anon) / 1024, threads={
        name: ((ran - threads_start.get(name, (0.0, 0))[0]) * 60 / threads_span,
               (woke - threads_start.get(name, (0.0, 0))[1]) / threads_span)
        for name, (ran, woke) in threads_end.items()})
    return result


def peers(accompaniment, span=seconds):
    # The peers at their best on this server: each speaks the server's own protocol.
    player_env = dict(os.environ, SDL_AUDIODRIVER="pipewire" if pipewire else "pulseaudio")
    recorder = ["pw-record", f"{work}/peer.wav"] if pipewire else \
        ["parecord", "--file-format=wav", f"{work}/peer.wav"]
    players = [subprocess.Popen(["ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", accompaniment],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=player_env),
               subprocess.Popen(recorder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    time.sleep(2)  # both streams running, as ours after "ready" and the second after it
    pids = [p.pid for p in players]
    window = Window(groups_beside(pids))
    time.sleep(span - 3)
    result = window.end()
    result.update(rss=sum(status_mib(p, "VmRSS") for p in pids),
                  rss_anon=sum(status_mib(p, "RssAnon") for p in pids))
    for p in players:
        p.send_signal(signal.SIGINT)
    for p in players:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return result


def pairs(accompaniment, span=seconds):
    ours_runs, peer_runs = [], []
    for i in range(runs):
        if i % 2 == 0:
            ours_runs.append(ours("play-record", accompaniment, span))
            peer_runs.append(peers(accompaniment, span))
        else:
            peer_runs.append(peers(accompaniment, span))
            ours_runs.append(ours("play-record", accompaniment, span))
    return ours_runs, peer_runs


def spread(values, unit=""):
    return f"{min(values):8.3f} {statistics.median(values):8.3f} {max(values):8.3f}{unit}"


def total(r, with_x=False):
    return r["client_cpu"] + r["server_cpu"] + (r.get("x_cpu", 0.0) if with_x else 0.0)


peer_names = "ffplay (SDL pipewire) + pw-record" if pipewire else \
    "ffplay (SDL pulseaudio) + parecord"
results = {"server": server_kind, "runs": runs, "seconds": seconds, "peers": peer_names}
print(f"== {server_kind}: {runs} interleaved pairs, {seconds:.0f} s a phase; min median max")
ours_runs, peer_runs = pairs(short)
results["ours"], results["peer"] = ours_runs, peer_runs
print("playing and recording, CPU s a minute:")
print(f"  program                         {spread([r['client_cpu'] for r in ours_runs])}")
print(f"  server beside the program       {spread([r['server_cpu'] for r in ours_runs])}")
if x_pid:
    print(f"  X server beside the program     {spread([r['x_cpu'] for r in ours_runs])}")
print(f"  {peer_names:31s} {spread([r['client_cpu'] for r in peer_runs])}")
print(f"  server beside the peers         {spread([r['server_cpu'] for r in peer_runs])}")
if x_pid:
    print(f"  X server beside the peers       {spread([r['x_cpu'] for r in peer_runs])}")
for name in sorted(k[len("server:"):-len("_cpu")] for k in ours_runs[0]
                   if k.startswith("server:") and k.endswith("_cpu")):
    print(f"    {name:16s} program {spread([r.get(f'server:{name}_cpu', 0) for r in ours_runs])}"
          f"  peers {spread([r.get(f'server:{name}_cpu', 0) for r in peer_runs])}")
print(f"  ratio, with the server (pairwise)        "
      f"{spread([total(o) / total(p) for o, p in zip(ours_runs, peer_runs)])}")
if x_pid:
    print(f"  ratio, with the server and X (pairwise)  "
          f"{spread([total(o, True) / total(p, True) for o, p in zip(ours_runs, peer_runs)])}")
print(f"  ratio, clients only (pairwise)           "
      f"{spread([o['client_cpu'] / p['client_cpu'] for o, p in zip(ours_runs, peer_runs)])}")
print("playing and recording, wake-ups a second (context switches of every thread):")
print(f"  program                         {spread([r['client_wakeups'] for r in ours_runs])}")
print(f"  server beside the program       {spread([r['server_wakeups'] for r in ours_runs])}")
print(f"  peers                           {spread([r['client_wakeups'] for r in peer_runs])}")
print(f"  server beside the peers         {spread([r['server_wakeups'] for r in peer_runs])}")
for name in sorted(k[len("server:"):-len("_wakeups")] for k in ours_runs[0]
                   if k.startswith("server:") and k.endswith("_wakeups")):
    print(f"    {name:16s} program {spread([r.get(f'server:{name}_wakeups', 0) for r in ours_runs])}"
          f"  peers {spread([r.get(f'server:{name}_wakeups', 0) for r in peer_runs])}")
print("  the program's threads, CPU s a minute and wake-ups a second (UI: the main thread; one\n"
      "  name summed; a thread that names itself nothing keeps the program's name, as\n"
      "  PipeWire's data thread does):")
for name in sorted({name for r in ours_runs for name in r["threads"]}):
    print(f"    {name:22s} {spread([r['threads'].get(name, (0, 0))[0] for r in ours_runs])}"
          f"   {spread([r['threads'].get(name, (0, 0))[1] for r in ours_runs], '/s')}")

idle = [ours("idle", short, short_phase) for _ in range(runs)]
results["idle"] = idle
print(f"idle, window open, 3-minute accompaniment loaded ({short_phase:.0f} s a phase):")
print(f"  program CPU s a minute          {spread([r['client_cpu'] for r in idle])}  "
      f"({statistics.median([r['client_cpu'] for r in idle]) / 60 * 100:.3f} % of a core)")
print(f"  program wake-ups a second       {spread([r['client_wakeups'] for r in idle])}")
print(f"  server CPU s a minute           {spread([r['server_cpu'] for r in idle])}")
print(f"  server wake-ups a second        {spread([r['server_wakeups'] for r in idle])}")

print(f"resident memory while playing and recording, MiB ({short_phase:.0f} s a phase for 3 hours):")
long_ours, long_peer = pairs(long_file, short_phase)
results["long_ours"], results["long_peer"] = long_ours, long_peer
for name, ours_list, peer_list in (("3 minutes", ours_runs, peer_runs),
                                   ("3 hours", long_ours, long_peer)):
    for field in ("rss", "rss_anon"):
        label = {"rss": "Rss", "rss_anon": "RssAnon"}[field]
        print(f"  {name}, {label:7s}: program {spread([r[field] for r in ours_list])}"
              f"   peers {spread([r[field] for r in peer_list])}")

if take_minutes > 0:
    # The take's audio lives in its file, the accompaniment in a temporary file.
    held = ours("play-record", long_file, take_minutes * 60)
    results["take"] = held
    print(f"  3 hours, a {take_minutes:.0f}-minute take: program Rss {held['rss']:8.3f} "
          f"RssAnon {held['rss_anon']:8.3f}")

launch = []
for _ in range(max(runs, 5)):
    out = subprocess.run([driver, "launch", "0", short, f"{work}/take.wav"], capture_output=True,
                         text=True).stdout
    launch.append(float(out.split()[1]) / 1000)
results["launch"] = launch
print(f"launch to window shown, warm, s: {spread(launch)}")
json.dump(results, open(results_path, "w"))
