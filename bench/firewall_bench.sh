#!/usr/bin/env bash
# The firewall test's speed and footprint; prints one table at the end.
#
#   bench/firewall_bench.sh [build-dir]        (default build dir: <repo>/build-bench)
#
#   - all open, on loopback: the time to test N TCP ports (one block) and N UDP ports (one
#     block) that plimsek-server opens, and the CPU seconds the agent and the server used;
#   - all blocked (root only): the same in a private network namespace whose nftables output
#     chain drops every probe to those ports, so that each port waits out its probe time-out:
#     the run is bounded by N x the time-out, and the CPU shows what waiting costs;
#   - memory: the agent's peak resident size (VmHWM) after the N-port runs and after one block
#     over the whole range 1-65535 (most of it refused by the server, quickly), which must stay
#     flat.
#
# CPU comes from /proc/<pid>/stat (utime + stime) of the agent and the server before and after
# each run; the time is the wall time of zorvi-page's run (connect, version exchange and the
# reports included). Other load on the machine shifts every figure.
#
# Environment knobs (defaults in brackets):
#   ZORVI_BENCH_PORTS [1000]            ports per protocol
#   ZORVI_BENCH_ATTEMPTS [3]            probes per port
#   ZORVI_BENCH_OPEN_TIMEOUT [500]      probe time-out (ms) of the open runs
#   ZORVI_BENCH_BLOCKED_TIMEOUT [100]   probe time-out (ms) of the blocked runs
#   ZORVI_BENCH_FULL_RANGE [1]          0 skips the 65535-port run
#
# Traffic goes to 127.0.0.1 only (on the host, or inside the namespace made here); every loop
# is bounded; everything started or created here is stopped and removed on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
PORTS=${ZORVI_BENCH_PORTS:-1000}
ATTEMPTS=${ZORVI_BENCH_ATTEMPTS:-3}
OPEN_TIMEOUT=${ZORVI_BENCH_OPEN_TIMEOUT:-500}
BLOCKED_TIMEOUT=${ZORVI_BENCH_BLOCKED_TIMEOUT:-100}
FULL_RANGE=${ZORVI_BENCH_FULL_RANGE:-1}
HZ=$(getconf CLK_TCK)
export PATH=$PATH:/usr/sbin:/sbin

BENCH_NAME=firewall_bench
# shellcheck source=bench_lib.sh
source "$ROOT/bench/bench_lib.sh"

ZORVI=$BUILD/src/host/zorvi
SERVER=$BUILD/src/testserver/plimsek-server
PAGE=$BUILD/src/page/cli/zorvi-page
for b in "$ZORVI" "$SERVER" "$PAGE"; do
  [[ -x $b ]] || die "$b not built (cmake --build $BUILD --target zorvi plimsek-server zorvi-page)"
done
[[ $PORTS =~ ^[0-9]+$ && $PORTS -ge 1 && $PORTS -le 10000 ]] || die "ZORVI_BENCH_PORTS: 1..10000"

TCP_FIRST=20000
UDP_FIRST=$((TCP_FIRST + PORTS))
LAST=$((UDP_FIRST + PORTS - 1))
SERVER_PORT=$((9000 + $$ % 1000))
AGENT_PORT=$((40000 + $$ % 10000))
WORK=$(mktemp -d)
NS=""
AGENT_PID=""
SERVER_PID=""

cleanup() {
  stop_all_processes
  if [[ -n $NS ]]; then
    for p in $(ip netns pids "$NS" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$NS" 2>/dev/null || true
  fi
  [[ -n ${KEEP_WORK:-} ]] && echo "work dir: $WORK" >&2 && return
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

in_ns() { if [[ -n ${1:-} ]]; then ip netns exec "$1" "${@:2}"; else "${@:2}"; fi; }

wait_listening() { # ns, port
  local i
  for ((i = 0; i < 100; i++)); do
    in_ns "$1" ss -Hltn "sport = :$2" | grep -q ":$2" && return 0
    sleep 0.1
  done
  die "nothing listens on port $2"
}

start_pair() { # ns
  # Started directly (not through a function), so that $! is the program itself.
  local pre=()
  [[ -n ${1:-} ]] && pre=(ip netns exec "$1")
  "${pre[@]}" "$SERVER" --port "$SERVER_PORT" --quiet --firewall-ports "$TCP_FIRST-$LAST" \
    --firewall-max-open 4096 >"$WORK/server.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  mkdir -p "$WORK/agent"
  "${pre[@]}" env DISPLAY= ZORVI_PROGRAM_DIR="$WORK/agent" ZORVI_LOCK_FILE="$WORK/agent/lock" \
    "$ZORVI" "-p$AGENT_PORT" >"$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
  wait_listening "$1" "$SERVER_PORT"
  wait_listening "$1" "$AGENT_PORT"
}

stop_pair() {
  stop_all_processes
  PIDS=()
}

json_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2]))' "$1" "$2"; }

ROWS=()
run_case() { # label, ns, ports text, expected open, expected blocked
  local out=$WORK/run.json a0 s0 a1 s1 t0 t1 open blocked
  a0=$(cpu_ticks "$AGENT_PID")
  s0=$(cpu_ticks "$SERVER_PID")
  t0=$(date +%s.%N)
  in_ns "$2" "$PAGE" firewall --agent "ws://127.0.0.1:$AGENT_PORT" --server "127.0.0.1:$SERVER_PORT" \
    --ports "$3" --json --no-progress >"$out" 2>"$WORK/page.err" || true
  t1=$(date +%s.%N)
  a1=$(cpu_ticks "$AGENT_PID")
  s1=$(cpu_ticks "$SERVER_PID")
  open=$(json_field "$out" open_count)
  blocked=$(json_field "$out" blocked_count)
  [[ $open == "$4" && $blocked == "$5" ]] ||
    log "warning: $1: open $open, blocked $blocked (expected $4 / $5): $(head -c 300 "$WORK/page.err")"
  ROWS+=("$(printf '| %s | %s / %s | %.1f | %.2f | %.2f | %s |' "$1" "$open" "$blocked" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
    "$(awk -v a="$a0" -v b="$a1" -v h="$HZ" 'BEGIN { print (b - a) / h }')" \
    "$(awk -v a="$s0" -v b="$s1" -v h="$HZ" 'BEGIN { print (b - a) / h }')" \
    "$(kib_to_mib "$(vm_kib "$AGENT_PID" VmHWM)")")")
  log "$1: done"
}

block() { # first, count, protocol, timeout
  echo "$1/$(($1 + $2 - 1))/$3/$ATTEMPTS/-/$4/no"
}

log "all open on loopback: $PORTS TCP + $PORTS UDP ports, $ATTEMPTS attempts"
start_pair ""
run_case "TCP, all open" "" "$(block $TCP_FIRST "$PORTS" tcp "$OPEN_TIMEOUT")" "$PORTS" 0
run_case "UDP, all open" "" "$(block $UDP_FIRST "$PORTS" udp "$OPEN_TIMEOUT")" "$PORTS" 0
if [[ $FULL_RANGE == 1 ]]; then
  log "one block over 1-65535 (the server opens $TCP_FIRST-$LAST, refuses the rest)"
  run_case "TCP 1-65535" "" "1/65535/tcp/1" $((LAST - TCP_FIRST + 1)) $((65535 - (LAST - TCP_FIRST + 1)))
fi
stop_pair

if [[ $(id -u) == 0 ]] && command -v nft >/dev/null; then
  NS=zfwbench$$
  ip netns add "$NS"
  ip -n "$NS" link set lo up
  printf 'table inet zfwbench {\n chain out {\n  type filter hook output priority 0; policy accept;\n  tcp dport %s-%s drop\n  udp dport %s-%s drop\n }\n}\n' \
    "$TCP_FIRST" "$LAST" "$TCP_FIRST" "$LAST" >"$WORK/rules.nft"
  ip netns exec "$NS" nft -f "$WORK/rules.nft"
  log "all blocked in namespace $NS: probes dropped, ${BLOCKED_TIMEOUT} ms time-out each"
  start_pair "$NS"
  run_case "TCP, all blocked" "$NS" "$(block $TCP_FIRST "$PORTS" tcp "$BLOCKED_TIMEOUT")" 0 "$PORTS"
  run_case "UDP, all blocked" "$NS" "$(block $UDP_FIRST "$PORTS" udp "$BLOCKED_TIMEOUT")" 0 "$PORTS"
  stop_pair
else
  log "not root or no nft: the blocked runs are skipped"
fi

printf '\nFirewall test, %s attempts per port; open runs %s ms probe time-out, blocked runs %s ms\n\n' \
  "$ATTEMPTS" "$OPEN_TIMEOUT" "$BLOCKED_TIMEOUT"
printf '| run | open / blocked | seconds | agent CPU s | server CPU s | agent VmHWM MiB |\n'
printf '|---|---:|---:|---:|---:|---:|\n'
printf '%s\n' "${ROWS[@]}"
