#!/usr/bin/env bash
# The UDP capacity test: pacing precision of its upstream sender, and the time a whole test takes
# on a shaped path against an iperf3 -u sweep that finds the same loss-free rate.
#
#   bench/capacity_bench.sh [build-dir]        (default build dir: <repo>/build-bench, Release)
#
# 1. Pacing (loopback): bench/capacity_pacing runs one upstream test at 1000, 10000 and 50000
#    packets per second (100-byte packets) against an in-process plimsek-server that allows
#    exactly that rate; the final stream's due-time error (send time minus due time: mean, p99,
#    largest) and the gaps between arrivals that plimsek-server saw.
# 2. As root, on a routed path of three network namespaces whose middle hop is shaped with tbf to
#    ZORVI_BENCH_CAPACITY_MBIT (50) Mbit/s towards the receiver: a default capacity test through
#    zorvi-page (both directions; the page's caps raised to 100 Mbit/s so that the link decides),
#    timed from the request to the report id; then, per direction, a scripted iperf3 -u -b sweep
#    with the same packet size and 2 s probes: from the same start rate (12 Mbit/s) up by a fifth
#    while the loss stays at or below 1 %, then halving the step between the last clean and the
#    first lossy rate until they lie within 0.05 Mbit/s (the agent's own convergence), timed.
#
# Traffic goes to 127.0.0.1 and to addresses inside namespaces made here (10.77.x / 10.88.x);
# every loop is bounded in count and time; everything started or created here is stopped and
# removed on exit, also on failure or interruption.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
MBIT=${ZORVI_BENCH_CAPACITY_MBIT:-50}
PACKET=1000
START_MBIT=12
LISTEN_WAIT_S=10
export PATH=$PATH:/usr/sbin:/sbin

BENCH_NAME=capacity_bench
# shellcheck source=bench_lib.sh
source "$ROOT/bench/bench_lib.sh"

[[ $MBIT =~ ^[0-9]+$ ]] && ((MBIT >= 1 && MBIT <= 100)) || die "ZORVI_BENCH_CAPACITY_MBIT must be 1..100"

SCRATCH=$(mktemp -d /tmp/zorvi-capacity-bench.XXXXXX)
NAMESPACES=()
cleanup() {
  stop_all_processes
  remove_namespaces "${NAMESPACES[@]}"
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { date +%s%3N; }
calc() { awk "BEGIN { $1 }" </dev/null; }
# A direction's capacity (Mbit/s) from zorvi-page's JSON. Its keys come sorted: within a
# direction's object "capacity_kbps" comes before "direction", and the cycles (which name
# directions too) come before any capacity.
capacity_of() { # file direction
  awk -v d="\"direction\": \"$2\"" '
    /"capacity_kbps"/ { v = $2; gsub(/[^0-9]/, "", v) }
    index($0, d) && v != "" { printf "%.2f\n", v / 1000; exit }' "$1"
}

# ---------------------------------------------------------------------------------------------
# Build.
command -v cmake >/dev/null || die "cmake not found"
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  log "configuring $BUILD (Release)"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$SCRATCH/configure.log" 2>&1 ||
    { cat "$SCRATCH/configure.log" >&2; die "configure failed"; }
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
log "building capacity_pacing, zorvi, plimsek-server and zorvi-page in $BUILD (-j2)"
cmake --build "$BUILD" -j2 --target capacity_pacing zorvi plimsek-server zorvi-page \
  >"$SCRATCH/build.log" 2>&1 || { tail -40 "$SCRATCH/build.log" >&2; die "build failed"; }
PACING=$BUILD/bench/capacity_pacing
ZORVI=$BUILD/src/host/zorvi
SERVER=$BUILD/src/testserver/plimsek-server
PAGE=$BUILD/src/page/cli/zorvi-page
for f in "$PACING" "$ZORVI" "$SERVER" "$PAGE"; do [[ -x $f ]] || die "$f missing"; done

# ---------------------------------------------------------------------------------------------
# 1. Pacing on loopback.
log "pacing: 1000, 10000 and 50000 packets per second (about 25 s)"
# In the scratch directory: the in-process engine keeps its configuration file in the working one.
(cd "$SCRATCH" && timeout 120 "$PACING" 1000 10000 50000) >"$SCRATCH/pacing.md" ||
  die "capacity_pacing failed"

# ---------------------------------------------------------------------------------------------
# 2. The shaped path (root only).
SHAPED_WHY=""
if (($(id -u) != 0)); then
  SHAPED_WHY="skipped (needs root)"
elif ! command -v ip >/dev/null || ! command -v tc >/dev/null || ! command -v ss >/dev/null; then
  SHAPED_WHY="skipped (ip/tc/ss not found)"
elif ! command -v iperf3 >/dev/null; then
  SHAPED_WHY="skipped (iperf3 not found)"
fi

declare -A T  # T[<what>] = a figure for the table

wait_udp() { # ns port pid what
  local i
  for ((i = 0; i < LISTEN_WAIT_S * 20; i++)); do
    [[ -n $(ss -N "$1" -Hln "( sport = :$2 )" 2>/dev/null) ]] && return 0
    kill -0 "$3" 2>/dev/null || die "$4 ended before it listened on port $2"
    sleep 0.05
  done
  die "$4 did not listen on port $2 within ${LISTEN_WAIT_S}s"
}

# iperf3 -u at a rate for 2 s; prints "<loss %> <received Mbit/s>".
iperf_probe() { # ns server direction mbit
  local args=(-c "$2" -p 5201 -u -b "${4}M" -l "$PACKET" -t 2 -J --connect-timeout 3000)
  [[ $3 == download ]] && args+=(-R)
  ip netns exec "$1" timeout 30 iperf3 "${args[@]}" >"$SCRATCH/probe.json" 2>/dev/null || true
  awk '
    /"sum":/ { s = 1 }
    s && /"lost_percent"/ { gsub(/[^0-9.e+-]/, "", $2); loss = $2 }
    s && /"bits_per_second"/ && !bps { gsub(/[^0-9.e+-]/, "", $2); bps = $2 }
    END { if (loss == "") loss = 100; printf "%s %.3f\n", loss, bps * (1 - loss / 100) / 1e6 }
  ' "$SCRATCH/probe.json"
}

# The sweep: sets SWEEP_RATE (Mbit/s, highest clean rate), SWEEP_PROBES and SWEEP_MS.
iperf_sweep() { # ns server direction
  local good=0 bad=0 rate=$START_MBIT loss probes=0 start
  start=$(now_ms)
  while ((probes < 40)); do
    read -r loss _ < <(iperf_probe "$1" "$2" "$3" "$rate")
    probes=$((probes + 1))
    if awk -v l="$loss" 'BEGIN { exit !(l <= 1.0) }'; then
      good=$rate
      if [[ $bad == 0 ]]; then
        rate=$(awk -v r="$rate" 'BEGIN { printf "%.3f", r * 1.2 }')
        continue
      fi
    else
      bad=$rate
    fi
    awk -v g="$good" -v b="$bad" 'BEGIN { exit !(b - g <= 0.05) }' && break
    rate=$(awk -v g="$good" -v b="$bad" 'BEGIN { printf "%.3f", (g + b) / 2 }')
  done
  SWEEP_RATE=$good SWEEP_PROBES=$probes SWEEP_MS=$(($(now_ms) - start))
}

if [[ -z $SHAPED_WHY ]]; then
  make_shaped_path "zcapb$$" "$MBIT"

  ip netns exec "$NS_S" "$SERVER" --address 10.88.1.2 --port 9000 --capacity-port 9003 \
    --capacity-max-bandwidth 12500000 --capacity-max-pps 20000 --quiet \
    >"$SCRATCH/server.log" 2>&1 &
  server_pid=$!
  PIDS+=("$server_pid")
  ip netns exec "$NS_S" iperf3 -s -B 10.88.1.2 -p 5201 >"$SCRATCH/iperf3.log" 2>&1 &
  PIDS+=($!)
  iperf_pid=$!
  ip netns exec "$NS_C" env -u DISPLAY ZORVI_PROGRAM_DIR="$SCRATCH" \
    ZORVI_LOCK_FILE="$SCRATCH/zorvi.lock" "$ZORVI" -p32658 >"$SCRATCH/agent.log" 2>&1 &
  agent_pid=$!
  PIDS+=("$agent_pid")
  wait_udp "$NS_S" 9003 "$server_pid" "plimsek-server's capacity port"
  for i in $(seq 1 200); do
    [[ -n $(ss -N "$NS_S" -Hltn "( sport = :5201 )") && -n $(ss -N "$NS_C" -Hltn "( sport = :32658 )") ]] && break
    kill -0 "$agent_pid" 2>/dev/null || die "the agent ended"
    kill -0 "$iperf_pid" 2>/dev/null || die "iperf3 -s ended"
    sleep 0.05
  done

  log "a default capacity test on the ${MBIT} Mbit/s path (both directions)"
  start=$(now_ms)
  ip netns exec "$NS_C" timeout 600 "$PAGE" capacity --agent ws://127.0.0.1:32658 \
    --server 10.88.1.2:9000 --max 12500 --max-up 12500 --json --no-progress \
    >"$SCRATCH/agent.json" 2>"$SCRATCH/page.err" || log "zorvi-page ended with $? ($(head -1 "$SCRATCH/page.err"))"
  T[agent_ms]=$(($(now_ms) - start))
  T[agent_down]=$(capacity_of "$SCRATCH/agent.json" download)
  T[agent_up]=$(capacity_of "$SCRATCH/agent.json" upload)
  T[agent_cycles]=$(grep -c '"cycle"' "$SCRATCH/agent.json" || true)

  for d in download upload; do
    log "iperf3 -u -b sweep, $d"
    iperf_sweep "$NS_C" 10.88.1.2 "$d"
    T[iperf_$d]=$SWEEP_RATE T[iperf_${d}_probes]=$SWEEP_PROBES T[iperf_${d}_ms]=$SWEEP_MS
  done
fi

# ---------------------------------------------------------------------------------------------
# The tables.
echo
echo "UDP capacity benchmark; build: $BUILD ($build_type); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$SCRATCH/pacing.md"
echo
if [[ -n $SHAPED_WHY ]]; then
  echo "Shaped path: $SHAPED_WHY"
  exit 0
fi
goodput=$(awk -v m="$MBIT" -v p="$PACKET" 'BEGIN { printf "%.2f", m * p / (p + 42) }')
echo "A whole default capacity test on a ${MBIT} Mbit/s tbf path (${PACKET}-byte datagrams, UDP goodput ${goodput} Mbit/s)"
echo "against an iperf3 -u -b sweep (2 s probes from ${START_MBIT} Mbit/s, +20 % while loss <= 1 %, then bisection to 0.05 Mbit/s)"
echo
echo "| tool | direction | rate found Mbit/s | streams / probes | time s |"
echo "|---|---|---:|---:|---:|"
echo "| agent (both directions, one test) | download | ${T[agent_down]:-n/a} | ${T[agent_cycles]:-n/a} cycles shown | $(fmt "$(calc "print ${T[agent_ms]} / 1000")" %.1f) |"
echo "| | upload | ${T[agent_up]:-n/a} | | |"
for d in download upload; do
  echo "| iperf3 sweep | $d | ${T[iperf_$d]} | ${T[iperf_${d}_probes]} | $(fmt "$(calc "print ${T[iperf_${d}_ms]} / 1000")" %.1f) |"
done
echo
echo "(the agent's rate is the final stream's capacity; the sweep's the highest probe rate with <= 1 % loss)"
