#!/usr/bin/env bash
# The route test against traceroute -I and mtr on a 3-hop path of network namespaces
# (client → r1 → r2 → target, no ICMP rate limit on the routers):
#   - time to a complete trace: the agent's client trace with the page's defaults (7 probes
#     per hop, 8000 ms ping time-out, 6000 ms node time-out, 4 null hops), traceroute -I with
#     its defaults, mtr in report mode with 7 probes per hop;
#   - per-hop average RTT of each tool;
#   - the agent's threads (peak, sampled every 20 ms) and CPU time during its trace, beside
#     what it spends idle over 5 s.
#
#   bench/route_bench.sh [runs]        (root; BUILD=build by default)
#
# Traffic stays inside the namespaces this script creates (zrb<pid>-*), which it removes again.
set -uo pipefail
BENCH_NAME=route-bench
cd "$(dirname "$0")/.." || exit 1
. bench/bench_lib.sh

RUNS=${1:-5}
BUILD=${BUILD:-build}
ZORVI=$BUILD/src/host/zorvi
PAGE=$BUILD/src/page/cli/zorvi-page
SERVER=$BUILD/src/testserver/plimsek-server
[[ $(id -u) -eq 0 ]] || die "needs root (network namespaces)"
for p in ip traceroute mtr; do command -v "$p" >/dev/null || die "$p is not installed"; done
for b in "$ZORVI" "$PAGE" "$SERVER"; do [[ -x $b ]] || die "$b was not built"; done
[[ $RUNS =~ ^[0-9]+$ ]] && ((RUNS >= 1 && RUNS <= 50)) || die "runs: 1..50"

P=zrb$$-
C=${P}c R1=${P}1 R2=${P}2 T=${P}t
TMP=$(mktemp -d)
cleanup() {
  stop_all_processes
  remove_namespaces "$C" "$R1" "$R2" "$T"
  rm -rf "$TMP"
}
trap cleanup EXIT

for ns in "$C" "$R1" "$R2" "$T"; do ip netns add "$ns" || die "ip netns add $ns"; done
ip link add c0 netns "$C" type veth peer name r1a netns "$R1"
ip link add r1b netns "$R1" type veth peer name r2a netns "$R2"
ip link add r2b netns "$R2" type veth peer name t0 netns "$T"
ip -n "$C" addr add 10.77.1.2/24 dev c0
ip -n "$R1" addr add 10.77.1.1/24 dev r1a
ip -n "$R1" addr add 10.77.2.1/24 dev r1b
ip -n "$R2" addr add 10.77.2.2/24 dev r2a
ip -n "$R2" addr add 10.77.3.1/24 dev r2b
ip -n "$T" addr add 10.77.3.2/24 dev t0
for pair in "$C lo" "$C c0" "$R1 lo" "$R1 r1a" "$R1 r1b" "$R2 lo" "$R2 r2a" "$R2 r2b" "$T lo" "$T t0"; do
  set -- $pair
  ip -n "$1" link set "$2" up
done
ip -n "$C" route add default via 10.77.1.1
ip -n "$R1" route add default via 10.77.2.2
ip -n "$R2" route add 10.77.1.0/24 via 10.77.2.1
ip -n "$T" route add default via 10.77.3.1
for ns in "$R1" "$R2"; do
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$ns" sysctl -qw net.ipv4.icmp_ratelimit=0
done

ip netns exec "$T" "$SERVER" --address 0.0.0.0 --port 9000 --quiet >"$TMP/server.out" 2>&1 &
PIDS+=($!)
mkdir -p "$TMP/agent"
ZORVI_PROGRAM_DIR=$TMP/agent ZORVI_LOCK_FILE=$TMP/agent/lock DISPLAY= \
  ip netns exec "$C" "$ZORVI" -p32658 >"$TMP/agent.out" 2>&1 &
AGENT=$!
PIDS+=("$AGENT")
for ((i = 0; i < 100; i++)); do
  ip netns exec "$C" ss -Hltn 'sport = :32658' | grep -q 32658 &&
    ip netns exec "$T" ss -Hltn 'sport = :9000' | grep -q 9000 && break
  sleep 0.1
done

now_ms() { date +%s%3N; }
# What the agent spends doing nothing, for comparison: its listeners' and timers' own wake-ups.
idle0=$(cpu_ticks "$AGENT")
sleep 5
idle1=$(cpu_ticks "$AGENT")
declare -A R
add() { R[$1]="${R[$1]:-} $2"; }
med() { tr ' ' '\n' <<<"${R[$1]:-}" | awk 'NF' | median; }
tick_ms=$((1000 / $(getconf CLK_TCK)))

for ((run = 1; run <= RUNS; run++)); do
  log "run $run of $RUNS"
  # The agent: threads sampled while zorvi-page runs the trace.
  (while kill -0 "$AGENT" 2>/dev/null; do vm_kib "$AGENT" Threads; sleep 0.02; done) >"$TMP/threads" 2>/dev/null &
  sampler=$!
  cpu0=$(cpu_ticks "$AGENT")
  t0=$(now_ms)
  ip netns exec "$C" "$PAGE" route --server 10.77.3.2:9000 --one-way --from-client --json \
    --no-progress >"$TMP/agent.json" 2>"$TMP/agent.err" || log "zorvi-page: $(head -1 "$TMP/agent.err")"
  t1=$(now_ms)
  cpu1=$(cpu_ticks "$AGENT")
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  add agent_ms $((t1 - t0))
  add agent_cpu_ms $(((cpu1 - cpu0) * tick_ms))
  add agent_threads "$(sort -n "$TMP/threads" | tail -1)"
  # Hop averages from the agent's JSON (whole ms; -1 → n/a).
  hops=$(grep -o '"avg_ms": [-0-9a-z]*' "$TMP/agent.json" | awk '{ print $2 }' | tr '\n' ' ')
  i=0
  for v in $hops; do i=$((i + 1)); [[ $v == null ]] || add "agent_hop$i" "$v"; done
  add agent_hops "$i"

  t0=$(now_ms)
  ip netns exec "$C" traceroute -I -n 10.77.3.2 >"$TMP/traceroute.out" 2>&1
  t1=$(now_ms)
  add traceroute_ms $((t1 - t0))
  i=0
  while read -r _ addr rest; do
    i=$((i + 1))
    avg=$(grep -o '[0-9.]* ms' <<<"$rest" | awk '{ s += $1; n++ } END { if (n) printf "%.3f", s / n }')
    [[ -n $avg ]] && add "traceroute_hop$i" "$avg"
  done < <(tail -n +2 "$TMP/traceroute.out")
  add traceroute_hops "$i"

  t0=$(now_ms)
  ip netns exec "$C" mtr -r -n -c 7 10.77.3.2 >"$TMP/mtr.out" 2>&1
  t1=$(now_ms)
  add mtr_ms $((t1 - t0))
  i=0
  while read -r line; do
    [[ $line =~ ^[0-9]+\.\|-- ]] || continue
    i=$((i + 1))
    add "mtr_hop$i" "$(awk '{ print $6 }' <<<"$line")"
  done <"$TMP/mtr.out"
  add mtr_hops "$i"
done

echo
echo "route-bench: 3-hop namespace path, $RUNS runs, medians"
printf '%-28s %12s %12s %12s\n' "" agent "traceroute-I" "mtr -r -c7"
printf '%-28s %12s %12s %12s\n' "time to complete trace (ms)" "$(med agent_ms)" "$(med traceroute_ms)" "$(med mtr_ms)"
printf '%-28s %12s %12s %12s\n' "hops listed" "$(med agent_hops)" "$(med traceroute_hops)" "$(med mtr_hops)"
for h in 1 2 3; do
  printf '%-28s %12s %12s %12s\n' "hop $h avg RTT (ms)" "$(med agent_hop$h)" "$(med traceroute_hop$h)" "$(med mtr_hop$h)"
done
printf '%-28s %12s\n' "agent threads (peak)" "$(med agent_threads)"
printf '%-28s %12s\n' "agent CPU during trace (ms)" "$(med agent_cpu_ms)"
printf '%-28s %12s\n' "agent CPU idle, per 5 s (ms)" "$(((idle1 - idle0) * tick_ms))"
