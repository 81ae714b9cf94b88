#!/usr/bin/env bash
# Where the speed test's CPU goes: perf's software clock (cpu-clock, call graphs; this VM has no
# hardware counters) samples the agent and plimsek-server, each on its own, during one loopback
# test, then the iperf3 client and server during an iperf3 run of the same shape, and prints per
# role the samples per thread, the top symbols by self time and the top call chains by total
# time (a flame graph in words).
#
#   bench/speed_profile.sh [build-dir]      (default build dir: <repo>/build-bench, Release)
#
# Knobs: ZORVI_BENCH_SECONDS [4] the test's length; ZORVI_PROFILE_DIRECTION [upload];
# ZORVI_PROFILE_SESSIONS [1]; ZORVI_PROFILE_OUT [a temporary folder, removed] keeps perf's data
# and the reports there; ZORVI_PROFILE_TOP [25] symbols and chains per role.
# Needs perf (Debian's linux-perf, in scripts/setup) and permission to profile the two
# processes (root, or kernel.perf_event_paranoid <= 1). Loopback only; the processes started
# here are stopped on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_NAME=speed_profile
SPEED_DEFAULT_SECONDS=4
ZORVI_BENCH_SHAPED=0
# shellcheck source=speed_lib.sh
source "$ROOT/bench/speed_lib.sh"

DIRECTION=${ZORVI_PROFILE_DIRECTION:-upload}
STREAMS=${ZORVI_PROFILE_SESSIONS:-1}
TOP=${ZORVI_PROFILE_TOP:-25}
OUT=${ZORVI_PROFILE_OUT:-$SCRATCH/profile}
[[ $DIRECTION == download || $DIRECTION == upload ]] || die "ZORVI_PROFILE_DIRECTION: download or upload"
in_range "$STREAMS" 1 64 || die "ZORVI_PROFILE_SESSIONS must be 1..64"
in_range "$TOP" 1 200 || die "ZORVI_PROFILE_TOP must be 1..200"
command -v perf >/dev/null || die "perf not found (apt-get install linux-perf)"
mkdir -p "$OUT"

start_peers "" "" 127.0.0.1 loopback
# One run first, so that both processes have their threads, buffers and pages in place.
run_agent warm "$DIRECTION" "$STREAMS"

# Both recorders run a little longer than the test; they end when told (SIGINT), not by time.
perf record -e cpu-clock -g -q -o "$OUT/agent.data" -p "$P_AGENT_PID" >"$OUT/agent.rec" 2>&1 &
AGENT_PERF=$!
PIDS+=("$AGENT_PERF")
perf record -e cpu-clock -g -q -o "$OUT/server.data" -p "$P_SERVER_PID" >"$OUT/server.rec" 2>&1 &
SERVER_PERF=$!
PIDS+=("$SERVER_PERF")
sleep 0.5
run_agent profiled "$DIRECTION" "$STREAMS"
stop_recorders() {
  local p
  for p in "$@"; do
    kill -INT "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
    forget_pid "$p"
  done
}
stop_recorders "$AGENT_PERF" "$SERVER_PERF"
AGENT_MBPS=${LAST_MBPS:-n/a}

# The same for iperf3, as the anchor: its server by pid, its client from its start.
reverse=()
[[ $DIRECTION == download ]] && reverse=(-R)
perf record -e cpu-clock -g -q -o "$OUT/iperf3-server.data" -p "$P_IPERF_PID" \
  >"$OUT/iperf3-server.rec" 2>&1 &
IPERF_PERF=$!
PIDS+=("$IPERF_PERF")
sleep 0.5
perf record -e cpu-clock -g -q -o "$OUT/iperf3-client.data" -- timeout "$RUN_LIMIT_S" iperf3 \
  -c 127.0.0.1 -p "$P_IPERF" -P "$STREAMS" -t "$SECONDS_PER_RUN" "${reverse[@]}" \
  >"$OUT/iperf3-client.out" 2>&1 || log "iperf3 client failed: $(tail -3 "$OUT/iperf3-client.out")"
stop_recorders "$IPERF_PERF"
stop_peers

# perf pads its symbol column to the longest name and adds empty columns: trimmed here.
trim() { sed -e 's/[[:space:]]*-[[:space:]]*-[[:space:]]*$//' -e 's/[[:space:]]*$//'; }

summary() { # role data-file
  echo
  echo "== $1: samples per thread (4000 a second of CPU) =="
  perf report -i "$2" --no-children --sort pid --stdio -g none 2>/dev/null |
    awk '!/^#/ && NF && ++shown <= 6' | trim
  echo "== $1: top symbols by self time (% of the role's samples) =="
  perf report -i "$2" --no-children --sort symbol --stdio -g none --percent-limit 0.5 2>/dev/null |
    awk -v n="$TOP" '!/^#/ && NF && ++shown <= n' | trim
  echo
  echo "== $1: call chains by total time (caller first, % of the role's samples) =="
  perf report -i "$2" --children --sort symbol --stdio -g caller,0.5,callee,function,percent \
    --percent-limit 5 2>/dev/null | awk -v n=$((TOP * 4)) '!/^#/ && NF && ++shown <= n' | trim
}

echo "loopback $DIRECTION x$STREAMS, ${SECONDS_PER_RUN} s: the agent $AGENT_MBPS Mbit/s; build: $BUILD ($build_type)"
echo "iperf3: $(grep -E 'receiver$' "$OUT/iperf3-client.out" | tail -1)"
summary "agent (zorvi)" "$OUT/agent.data"
summary "plimsek-server" "$OUT/server.data"
summary "iperf3 client" "$OUT/iperf3-client.data"
summary "iperf3 server" "$OUT/iperf3-server.data"
