#!/usr/bin/env bash
# Load on one plimsek-server on loopback: N = 1, 10, 50 and 200 engine clients at once
# (bench/server_load.cpp: each its own engine test, no agent or page) for the speed test (each
# download one session paced by the server's own --rate-limit), the capacity test (each
# downstream held to --capacity-max-bandwidth) and VoIP (one line, 50 packets/s each way);
# then the same number of iperf3 clients at the same paced rate against one iperf3 server,
# which serves one test at a time. A fresh server for each row, sampled from /proc.
#
#   bench/server_load.sh [build-dir] [--quick]    (--quick: N = 1 and 10 only)
#
# Prints a markdown table: tests completed per second, completed of tried, how many figures lie
# within 2 % of their limit and the worst, the server's CPU share, peak RSS and threads per
# client. The load is bounded: 2 Mbit/s per speed client, 1 Mbit/s per capacity client.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
counts="1 10 50 200"
for a in "$@"; do
  case $a in
    --quick) counts="1 10" ;;
    *) build=$a ;;
  esac
done
echo "building server_load and plimsek-server in $build" >&2
cmake --build "$build" -j2 --target server_load plimsek-server >/dev/null
load=$build/bench/server_load
server=$build/src/testserver/plimsek-server
scratch=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

speed_kbps=2000
capacity_bytes=125000  # 1 Mbit/s
tests=2
seconds=3

free_port() {  # a port free for TCP and UDP
  python3 - <<'PY'
import random, socket
for _ in range(500):
    p = random.randint(30000, 60000)
    try:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", p)); s.close()
        print(p); break
    except OSError:
        pass
PY
}

start_server() {  # extra options...
  "$server" --port 0 --quiet --max-connections 4000 --xfer 0 "$@" >"$scratch/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    grep -q "listening on" "$scratch/server.out" && break
    sleep 0.05
  done
  address=$(sed -n 's/^plimsek-server listening on //p' "$scratch/server.out")
}

stop_server() {
  kill -INT "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

row() {  # label, json
  python3 - "$1" "$2" <<'PY'
import json, sys
label, j = sys.argv[1], json.loads(sys.argv[2])
print(f"| {label} | {j['clients']} | {j['tests_per_second']:.2f} | {j['completed']}/{j['tests']} "
      f"| {j['within_2_percent']}/{j['completed']} | {j['lowest_ratio']:.4f} "
      f"| {j['server_cpu_percent']:.1f} | {j['server_rss_mb']:.1f} "
      f"| {j['server_threads_per_client']:.2f} |")
PY
}

echo "| kind | clients | tests/s | completed | within 2 % | worst figure / limit | server CPU % | server RSS MB | server threads per client |"
echo "|---|---|---|---|---|---|---|---|---|"
for n in $counts; do
  start_server --download-port "$(free_port)" --upload-port "$(free_port)" \
    --rate-limit $((speed_kbps * 1000))
  row "speed ($speed_kbps Kbps each)" "$("$load" --server "$address" --server-pid "$server_pid" \
    --kind speed --clients "$n" --tests $tests --seconds $seconds --limit-kbps $speed_kbps)"
  stop_server
done
for n in $counts; do
  start_server --capacity-port "$(free_port)" --capacity-max-bandwidth $capacity_bytes \
    --capacity-max-streams 1000
  row "capacity ($((capacity_bytes * 8 / 1000)) Kbps each)" "$("$load" --server "$address" \
    --server-pid "$server_pid" --kind capacity --clients "$n" --tests 1 \
    --limit-kbps $((capacity_bytes * 8 / 1000)))"
  stop_server
done
for n in $counts; do
  start_server --voip-port "$(free_port)" --voip-upload-port "$(free_port)" \
    --voip-max-sessions 1000 --voip-max-pps 100000
  row "VoIP (50 pps each way)" "$("$load" --server "$address" --server-pid "$server_pid" \
    --kind voip --clients "$n" --tests $tests --seconds $seconds)"
  stop_server
done

# iperf3: one server, the same number of clients at the same paced rate, each running the same
# number of tests one after the other. The server takes one test at a time; the others are
# turned away ("the server is busy").
if command -v iperf3 >/dev/null; then
  for n in $counts; do
    port=$(free_port)
    iperf3 -s -p "$port" >/dev/null 2>&1 &
    iperf_pid=$!
    sleep 0.3
    python3 - "$n" "$port" "$iperf_pid" "$tests" "$seconds" "$speed_kbps" <<'PY'
import json, os, subprocess, sys, threading, time
n, port, pid, tests, seconds, kbps = (int(a) for a in sys.argv[1:])
ticks = os.sysconf("SC_CLK_TCK")
def sample():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"): rss = int(line.split()[1])
            if line.startswith("Threads:"): threads = int(line.split()[1])
    return cpu, rss, threads
ratios, lock, peak = [], threading.Lock(), [0, 0]
done = threading.Event()
def sampler():
    while not done.is_set():
        _, rss, threads = sample()
        peak[0], peak[1] = max(peak[0], rss), max(peak[1], threads)
        time.sleep(0.1)
def client():
    for _ in range(tests):
        r = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-R", "-b", f"{kbps}K",
                            "-t", str(seconds), "-J"], capture_output=True, text=True)
        ratio = -1.0
        try:
            j = json.loads(r.stdout)
            if "error" not in j:
                ratio = j["end"]["sum_received"]["bits_per_second"] / (kbps * 1000)
        except (ValueError, KeyError):
            pass
        with lock:
            ratios.append(ratio)
before = sample()[0]
s = threading.Thread(target=sampler); s.start()
start = time.time()
threads = [threading.Thread(target=client) for _ in range(n)]
for t in threads: t.start()
for t in threads: t.join()
wall = time.time() - start
done.set(); s.join()
cpu = sample()[0] - before
ok = [r for r in ratios if r >= 0]
within = sum(1 for r in ok if 0.98 <= r <= 1.02)
print(f"| iperf3 -R ({kbps} Kbps each) | {n} | {len(ok) / wall:.2f} | {len(ok)}/{len(ratios)} "
      f"| {within}/{len(ok)} | {min(ok) if ok else 0:.4f} | {100 * cpu / wall:.1f} "
      f"| {peak[0] / 1024:.1f} | {peak[1] / n:.2f} |")
PY
    kill "$iperf_pid" 2>/dev/null || true
    wait "$iperf_pid" 2>/dev/null || true
  done
else
  echo "(iperf3 is not installed: its rows are left out)" >&2
fi
