#!/usr/bin/env bash
# A soak: the agent, driven by zorvi-page, runs every kind of test in a loop against one
# plimsek-server for MINUTES minutes, while 50 engine clients (bench/server_load) keep the server
# busy beside it (paced speed tests and VoIP calls, turn about). The agent's and the server's
# RSS, open descriptors and threads are sampled every 5 s and their peaks kept per minute; after
# the warm-up (the first 5 minutes, or a sixth of a shorter run) each must stay flat: the last
# three minutes' median less than 5 % above the median of the three after the warm-up. Every
# test must complete.
#
#   bench/soak.sh MINUTES [build-dir]
#
# As root it runs in a network namespace of its own (loopback, and a veth pair to a second
# namespace with dnsmasq for the DHCP test), so that nothing leaves the machine; without root
# the route and DHCP tests are left out. Everything stops by itself after MINUTES.
set -euo pipefail
minutes=${1:?usage: bench/soak.sh MINUTES [build-dir]}
build=${2:-build}
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" = 0 ] && [ -z "${ZORVI_SOAK_PRIVATE_NET:-}" ] && command -v unshare >/dev/null; then
  exec unshare --net -- env ZORVI_SOAK_PRIVATE_NET=1 bash -c 'ip link set lo up && exec "$0" "$@"' \
    "$root/bench/soak.sh" "$@"
fi

echo "soak: building in $build" >&2
cmake --build "$build" -j2 --target zorvi zorvi-page plimsek-server server_load >/dev/null
server_bin=$build/src/testserver/plimsek-server
agent_bin=$build/src/host/zorvi
page_bin=$build/src/page/cli/zorvi-page
load_bin=$build/bench/server_load
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zorvi-soak.XXXXXX")
pids=()
dhcp_ns=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$dhcp_ns" ]; then
    for p in $(ip netns pids "$dhcp_ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
    ip netns del "$dhcp_ns" 2>/dev/null || true
  fi
  echo "soak: files kept in $scratch" >&2
}
trap cleanup EXIT

free_port() {  # free for TCP and UDP on 127.0.0.1
  python3 -c '
import random, socket
for _ in range(500):
    p = random.randint(30000, 60000)
    try:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", p)); s.close()
        print(p); break
    except OSError:
        pass'
}

kinds=(speed efficiency capacity voip firewall)
private=${ZORVI_SOAK_PRIVATE_NET:-}
if [ -n "$private" ]; then
  kinds+=(route)
  if command -v dnsmasq >/dev/null; then
    # A DHCP server one veth away, in a namespace of its own (named with this process's id).
    dhcp_ns=zorvi-soak-$$
    ip netns add "$dhcp_ns"
    ip link add soak0 type veth peer name soak1 netns "$dhcp_ns"
    ip addr add 10.88.0.2/24 dev soak0
    ip link set soak0 up
    ip route add 255.255.255.255/32 dev soak0
    ip -n "$dhcp_ns" addr add 10.88.0.1/24 dev soak1
    ip -n "$dhcp_ns" link set soak1 up
    ip netns exec "$dhcp_ns" dnsmasq -k --conf-file=/dev/null --port=0 --no-resolv --no-hosts \
      --interface=soak1 --bind-interfaces --dhcp-range=10.88.0.100,10.88.0.150,255.255.255.0,1h \
      --no-ping --dhcp-leasefile="$scratch/leases" --pid-file="$scratch/dnsmasq.pid" \
      --log-facility="$scratch/dnsmasq.log" &
    pids+=($!)
    kinds+=(dhcp)
  fi
fi

# The server with every service; paced downloads keep the load small.
sp=$(free_port) admin=$(free_port)
fw1=$(free_port) fw2=$(free_port)
"$server_bin" --port "$sp" --download-port "$(free_port)" --upload-port "$(free_port)" \
  --capacity-port "$(free_port)" --capacity-max-bandwidth 125000 --capacity-max-streams 200 \
  --voip-port "$(free_port)" --voip-upload-port "$(free_port)" --sip-port "$(free_port)" \
  --voip-max-sessions 200 --rate-limit 1000000 --xfer 0 --max-connections 2000 \
  --db "$scratch/reports.db" --admin-address "127.0.0.1:$admin" --log-file "$scratch/requests.log" \
  >"$scratch/server.out" 2>"$scratch/server.err" &
server_pid=$!
pids+=("$server_pid")
ap=$(free_port)
mkdir -p "$scratch/agent"
ZORVI_PROGRAM_DIR=$scratch/agent ZORVI_LOCK_FILE=$scratch/agent/zorvi.lock \
  "$agent_bin" "-p$ap" nogui quiet >"$scratch/agent.out" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
for _ in $(seq 1 100); do
  grep -q "listening on" "$scratch/server.out" 2>/dev/null && break
  sleep 0.05
done
sleep 1
kill -0 "$server_pid" && kill -0 "$agent_pid" || { echo "soak: a process did not start" >&2; exit 1; }
echo "soak: $minutes min: server $server_pid on 127.0.0.1:$sp, agent $agent_pid on $ap; kinds: ${kinds[*]}" >&2

deadline=$(($(date +%s) + minutes * 60))
server=127.0.0.1:$sp

# 50 load clients beside the agent, until the time is up.
(
  while [ "$(date +%s)" -lt "$deadline" ]; do
    "$load_bin" --server "$server" --kind speed --clients 50 --tests 4 --seconds 5 \
      --limit-kbps 1000 >>"$scratch/load.jsonl" 2>>"$scratch/load.err" || true
    [ "$(date +%s)" -lt "$deadline" ] || break
    "$load_bin" --server "$server" --kind voip --clients 50 --tests 2 --seconds 5 \
      >>"$scratch/load.jsonl" 2>>"$scratch/load.err" || true
  done
) &
pids+=($!)

# Each minute's peaks, from a sample every 5 s (what is open depends on the load's phase at the
# moment; a leak lifts the peaks too): minute, process, RSS kB, descriptors, threads.
read_process() {  # pid → "rss fds threads"
  local rss threads fds
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0)
  threads=$(awk '/^Threads:/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0)
  fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
  echo "$rss $fds $threads"
}
(
  m=0
  while [ "$(date +%s)" -lt "$deadline" ]; do
    peak_s="0 0 0" peak_a="0 0 0"
    for _ in $(seq 1 12); do
      peak_s=$(echo "$peak_s $(read_process "$server_pid")" |
        awk '{print ($1>$4?$1:$4), ($2>$5?$2:$5), ($3>$6?$3:$6)}')
      peak_a=$(echo "$peak_a $(read_process "$agent_pid")" |
        awk '{print ($1>$4?$1:$4), ($2>$5?$2:$5), ($3>$6?$3:$6)}')
      sleep 5
      [ "$(date +%s)" -lt "$deadline" ] || break
    done
    echo "$m server $peak_s" >>"$scratch/samples.txt"
    echo "$m agent $peak_a" >>"$scratch/samples.txt"
    m=$((m + 1))
  done
) &
sampler=$!
pids+=("$sampler")

# The agent through every kind, one after the other, until the time is up.
agent=ws://127.0.0.1:$ap
run() {  # kind, options...
  local kind=$1; shift
  local out code=0
  out=$("$page_bin" "$kind" --agent "$agent" --server "$server" --no-progress --json "$@" 2>&1) ||
    code=$?
  local report
  report=$(grep -o '"report": *{[^}]*"id": *[0-9-]*' <<<"$out" | grep -o '[0-9-]*$' | tail -1 || true)
  echo "$kind $code ${report:-none}" >>"$scratch/runs.txt"
  [ "$code" = 0 ] || echo "$out" >>"$scratch/failed-runs.txt"
}
while [ "$(date +%s)" -lt "$deadline" ]; do
  for kind in "${kinds[@]}"; do
    [ "$(date +%s)" -lt "$deadline" ] || break
    case $kind in
      speed) run speed --duration 3000 --sessions 2,1 ;;
      efficiency) run efficiency --duration 3000 ;;
      capacity) run capacity ;;
      voip) run voip --lines 2 --duration 5 --sip RIB ;;
      firewall) run firewall --tcp "$fw1" --udp "$fw2" --attempts 2 --probe-timeout 500 ;;
      route) run route --pings-per-hop 2 --ping-timeout 500 --node-timeout 200 --null-hops 2 ;;
      dhcp) run dhcp --retries 1 --wait 2 ;;
    esac
  done
done
wait "$sampler" 2>/dev/null || true

# The verdict.
status=0
total=$(wc -l <"$scratch/runs.txt")
done_ok=$(awk '$2 == 0' "$scratch/runs.txt" | wc -l)
echo
echo "## Soak: $minutes min, every kind in a loop beside 50 load clients"
echo
echo "tests run by the agent: $total, completed: $done_ok"
awk '{n[$1]++; if ($2 == 0) ok[$1]++} END {for (k in n) printf "  %-10s %d of %d completed\n", k, ok[k], n[k]}' \
  "$scratch/runs.txt" | sort
[ "$done_ok" = "$total" ] || { echo "soak: some tests did not complete (see $scratch/failed-runs.txt)"; status=1; }
loads=$(wc -l <"$scratch/load.jsonl" 2>/dev/null || echo 0)
echo "load rounds (50 clients each): $loads"
echo
echo "| minute | server RSS kB | server fds | server threads | agent RSS kB | agent fds | agent threads |"
echo "|---|---|---|---|---|---|---|"
awk '{v[$1 " " $2] = $3 " " $4 " " $5; if ($1 > last) last = $1}
     END {for (m = 0; m <= last; m++) { split(v[m " server"], s, " "); split(v[m " agent"], a, " ");
          printf "| %d | %s | %s | %s | %s | %s | %s |\n", m, s[1], s[2], s[3], a[1], a[2], a[3] }}' \
  "$scratch/samples.txt"
warm=$(( minutes >= 30 ? 5 : (minutes + 5) / 6 ))
echo
if ! awk -v warm="$warm" '
  function median3(a, b, c) { return a < b ? (b < c ? b : (a < c ? c : a)) : (a < c ? a : (b < c ? c : b)) }
  { val[$2, $1, 3] = $3; val[$2, $1, 4] = $4; val[$2, $1, 5] = $5; if ($1 > last) last = $1 }
  END {
    bad = 0
    split("server agent", who, " "); split("3 4 5", col, " ")
    name[3] = "RSS"; name[4] = "descriptors"; name[5] = "threads"
    if (last < warm + 3) { print "soak: too short to judge growth after the warm-up"; exit 0 }
    for (w = 1; w <= 2; w++) for (c = 1; c <= 3; c++) {
      p = who[w]; k = col[c]
      base = median3(val[p, warm, k], val[p, warm + 1, k], val[p, warm + 2, k])
      end = median3(val[p, last, k], val[p, last - 1, k], val[p, last - 2, k])
      growth = base > 0 ? 100 * (end - base) / base : 0
      printf "%s %s: %d after the warm-up, %d at the end: %+.1f %%\n", p, name[k], base, end, growth
      if (growth >= 5) bad = 1
    }
    exit bad
  }' "$scratch/samples.txt"; then
  echo "soak: something grew by 5 % or more after the warm-up"
  status=1
fi
exit $status
