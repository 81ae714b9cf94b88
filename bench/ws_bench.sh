#!/usr/bin/env bash
# The agent's WebSocket benchmarks, side by side with a reference echo server on Node's `ws`
# package, in one run; prints one table at the end.
#
#   bench/ws_bench.sh [build-dir]        (default build dir: <repo>/build-bench, Release)
#
# Measures, for the real `zorvi` program started on free loopback ports with a scratch program
# directory and lock file:
#   - time from process start until the ws and wss ports accept a connection (median of runs),
#   - VmRSS idle, and with 100 idle open connections (plus the CPU it burns meanwhile),
#   - the time to open one connection (TCP connect + upgrade, + TLS handshake for wss),
#   - round-trip latency and answered requests per second with 1 and 50 connections, ws and
#     wss, one request outstanding per connection (the type-99 version query),
# and the same for the reference server (which echoes the request), with agent/reference ratios.
# Each load run is repeated (interleaved agent, reference) and the table shows medians.
#
# Environment knobs (defaults in brackets):
#   ZORVI_BENCH_RT1 [20000]        measured round trips with 1 connection
#   ZORVI_BENCH_RT50 [1000]        measured round trips per connection with 50 connections
#   ZORVI_BENCH_WARMUP [50]       unmeasured round trips per connection before each run
#   ZORVI_BENCH_REPEATS [5]       load runs per configuration and server
#   ZORVI_BENCH_STARTUP_RUNS [5]  start-up measurements per server
#   ZORVI_BENCH_MAX_SECONDS [20]  cap on each load run's measured phase
#   ZORVI_BENCH_NODE_DIR [/tmp/zorvi-bench-node]  where `ws` is installed with npm
#   ZORVI_BENCH_SKIP_REFERENCE=1  agent only
#
# Traffic goes to 127.0.0.1 only; every loop is bounded in count and time. Everything started
# here is stopped on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
RT1=${ZORVI_BENCH_RT1:-20000}
RT50=${ZORVI_BENCH_RT50:-1000}
WARMUP=${ZORVI_BENCH_WARMUP:-50}
REPEATS=${ZORVI_BENCH_REPEATS:-5}
STARTUP_RUNS=${ZORVI_BENCH_STARTUP_RUNS:-5}
MAX_SECONDS=${ZORVI_BENCH_MAX_SECONDS:-20}
NODE_DIR=${ZORVI_BENCH_NODE_DIR:-/tmp/zorvi-bench-node}
IDLE_CONNECTIONS=100
LISTEN_WAIT_MS=10000
REQUEST='!!010100000099020000'
AGENT_ANSWER='%%0101000999010200005.46'

BENCH_NAME=ws_bench
# shellcheck source=bench_lib.sh
source "$ROOT/bench/bench_lib.sh"

# ---------------------------------------------------------------------------------------------
# Clean-up: every process started here is listed in PIDS and stopped on exit.
SCRATCH=$(mktemp -d /tmp/zorvi-ws-bench.XXXXXX)
cleanup() {
  stop_all_processes
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Stops one process started here and waits for it (bounded).
stop_process() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
}

# Runs a command in the background and waits for it, so that a signal to this script is acted
# on at once (bash runs traps only between foreground commands, but interrupts a wait).
run_waited() {
  local pid rc=0
  "$@" &
  pid=$!
  PIDS+=("$pid")
  wait "$pid" || rc=$?
  forget_pid "$pid"
  return "$rc"
}

# ---------------------------------------------------------------------------------------------
# Small helpers without a fork in the hot path.
exec {SLEEP_FD}<> <(:)
short_sleep() { read -r -t 0.001 -u "$SLEEP_FD" _ || true; }
now_us() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }

port_answers() {
  local fd
  { exec {fd}<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  exec {fd}>&-
  return 0
}

port_in_use() {
  if command -v ss >/dev/null; then
    [[ -n $(ss -Hltn "( sport = :$1 )" 2>/dev/null) ]] && return 0
  fi
  port_answers "$1"
}

# A port p with p and p + 2 free on 127.0.0.1 right now.
free_port_pair() {
  local p i
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 30000))
    if ! port_in_use "$p" && ! port_in_use $((p + 2)); then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Waits (bounded) until port answers; prints the microsecond clock at that moment.
wait_port() {
  local port=$1 pid=$2 deadline=$(($(now_us) + LISTEN_WAIT_MS * 1000))
  while ! port_answers "$port"; do
    kill -0 "$pid" 2>/dev/null || return 1
    (($(now_us) < deadline)) || return 1
    short_sleep
  done
  now_us
}


# Reads a number from one line of ws_load's JSON (keys are unique in it).
json_number() { sed -n "s/.*\"$2\": \([-0-9.e+]*\).*/\1/p" "$1"; }



# ---------------------------------------------------------------------------------------------
# Build.
command -v cmake >/dev/null || die "cmake not found"
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  log "configuring $BUILD (Release)"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$SCRATCH/configure.log" 2>&1 ||
    { cat "$SCRATCH/configure.log" >&2; die "configure failed"; }
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[[ $build_type == Release ]] || log "note: $BUILD is a '$build_type' build; figures are meant for Release"
log "building zorvi and ws_load in $BUILD (-j2)"
cmake --build "$BUILD" -j2 --target zorvi ws_load >"$SCRATCH/build.log" 2>&1 ||
  { tail -40 "$SCRATCH/build.log" >&2; die "build failed"; }
ZORVI=$BUILD/src/host/zorvi
WS_LOAD=$BUILD/bench/ws_load
[[ -x $ZORVI && -x $WS_LOAD ]] || die "zorvi or ws_load missing from $BUILD"

# ---------------------------------------------------------------------------------------------
# The reference server: Node + `ws` from npm, certificate made here.
REFERENCE=1
REFERENCE_WHY=""
if [[ ${ZORVI_BENCH_SKIP_REFERENCE:-0} == 1 ]]; then
  REFERENCE=0 REFERENCE_WHY="skipped (ZORVI_BENCH_SKIP_REFERENCE=1)"
elif ! command -v node >/dev/null; then
  REFERENCE=0 REFERENCE_WHY="node not found"
elif [[ ! -f $NODE_DIR/node_modules/ws/package.json ]]; then
  if ! command -v npm >/dev/null; then
    REFERENCE=0 REFERENCE_WHY="npm not found"
  else
    log "installing ws into $NODE_DIR"
    mkdir -p "$NODE_DIR"
    if ! timeout 180 npm install --prefix "$NODE_DIR" ws@8 --no-audit --no-fund --no-save \
      >"$SCRATCH/npm.log" 2>&1; then
      REFERENCE=0 REFERENCE_WHY="npm install ws failed (registry unreachable?): $(tail -1 "$SCRATCH/npm.log")"
    fi
  fi
fi
if ((REFERENCE)) && ! command -v openssl >/dev/null; then
  REFERENCE=0 REFERENCE_WHY="openssl not found (needed for the wss certificate)"
fi
if ((REFERENCE)); then
  if ! openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 1 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$SCRATCH/key.pem" -out "$SCRATCH/cert.pem" >"$SCRATCH/openssl.log" 2>&1; then
    REFERENCE=0 REFERENCE_WHY="openssl could not make a certificate"
  fi
fi
if ((REFERENCE)); then
  REF_VERSION="ws $(sed -n 's/^  "version": "\(.*\)",/\1/p' "$NODE_DIR/node_modules/ws/package.json"), node $(node --version)"
  log "reference: $REF_VERSION"
else
  log "reference server skipped: $REFERENCE_WHY"
fi

# ---------------------------------------------------------------------------------------------
# Starting servers. Each sets SERVER_PID and SERVER_PORT (secure port = SERVER_PORT + 2).
RUN_NO=0
start_agent() {
  local dir
  RUN_NO=$((RUN_NO + 1))
  dir=$SCRATCH/agent$RUN_NO
  mkdir -p "$dir"
  SERVER_PORT=$(free_port_pair) || die "no free port pair"
  SERVER_T0=$(now_us)
  ZORVI_PROGRAM_DIR=$dir ZORVI_LOCK_FILE=$dir/zorvi.lock "$ZORVI" "-p$SERVER_PORT" \
    >"$dir/stdout" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
}

start_reference() {
  RUN_NO=$((RUN_NO + 1))
  SERVER_PORT=$(free_port_pair) || die "no free port pair"
  SERVER_T0=$(now_us)
  NODE_PATH=$NODE_DIR/node_modules node "$ROOT/bench/ws_echo_server.js" "$SERVER_PORT" \
    $((SERVER_PORT + 2)) "$SCRATCH/cert.pem" "$SCRATCH/key.pem" \
    >"$SCRATCH/reference$RUN_NO.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
}

# Waits for both ports; sets UP_WS_MS and UP_WSS_MS (from process start).
wait_listening() {
  local t
  t=$(wait_port "$SERVER_PORT" "$SERVER_PID") || return 1
  UP_WS_MS=$(awk -v a="$t" -v b="$SERVER_T0" 'BEGIN { printf "%.2f", (a - b) / 1000 }')
  t=$(wait_port $((SERVER_PORT + 2)) "$SERVER_PID") || return 1
  UP_WSS_MS=$(awk -v a="$t" -v b="$SERVER_T0" 'BEGIN { printf "%.2f", (a - b) / 1000 }')
}

declare -A R # results: R[<server>,<measure>]

measure_startup() { # server kind: agent | reference
  local kind=$1 i ws=() wss=()
  for ((i = 0; i < STARTUP_RUNS; i++)); do
    "start_$kind"
    wait_listening || die "$kind did not listen within ${LISTEN_WAIT_MS} ms"
    ws+=("$UP_WS_MS")
    wss+=("$UP_WSS_MS")
    stop_process "$SERVER_PID"
  done
  R[$kind,up_ws]=$(printf '%s\n' "${ws[@]}" | median)
  R[$kind,up_wss]=$(printf '%s\n' "${wss[@]}" | median)
  log "$kind start to listening (ms): ws ${ws[*]} | wss ${wss[*]}"
}

# The server's CPU use over 2 s, in % of one core.
cpu_percent_over_2s() {
  local c0 c1 t0 t1
  c0=$(cpu_ticks "$SERVER_PID")
  t0=$(now_us)
  sleep 2
  c1=$(cpu_ticks "$SERVER_PID")
  t1=$(now_us)
  awk -v c=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v t=$((t1 - t0)) \
    'BEGIN { printf "%.1f", 100 * c / hz / (t / 1e6) }'
}

# With the server at SERVER_PID idle: VmRSS and CPU idle, then with IDLE_CONNECTIONS idle
# connections.
measure_memory() {
  local kind=$1 ready=$SCRATCH/ready.$1 load_pid i
  sleep 1.5 # past the agent's start-up log second, and the reference's JIT warm-up
  R[$kind,rss_idle]=$(vm_kib "$SERVER_PID" VmRSS)
  R[$kind,cpu_idle]=$(cpu_percent_over_2s)
  rm -f "$ready"
  "$WS_LOAD" -p "$SERVER_PORT" -c "$IDLE_CONNECTIONS" -n 0 --hold-ms 30000 \
    --ready-file "$ready" >"$SCRATCH/idle.$kind.json" 2>&1 &
  load_pid=$!
  PIDS+=("$load_pid")
  for ((i = 0; i < 300; i++)); do
    [[ -f $ready ]] && break
    kill -0 "$load_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -f $ready ]]; then
    sleep 0.5
    R[$kind,rss_conn]=$(vm_kib "$SERVER_PID" VmRSS)
    R[$kind,threads_conn]=$(vm_kib "$SERVER_PID" Threads)
    R[$kind,cpu_idle_conn]=$(cpu_percent_over_2s)
    rm -f "$ready"
  else
    log "$kind: $IDLE_CONNECTIONS idle connections did not open: $(cat "$SCRATCH/idle.$kind.json")"
  fi
  wait "$load_pid" 2>/dev/null || log "$kind: idle-connection run ended with an error"
  forget_pid "$load_pid"
}

# One load run; appends its figures to the per-configuration lists.
load_run() { # kind tls(0|1) connections round_trips
  local kind=$1 tls=$2 conns=$3 n=$4 out port expect key
  out=$SCRATCH/load.$kind.$tls.$conns.$RANDOM.json
  port=$SERVER_PORT
  ((tls)) && port=$((SERVER_PORT + 2))
  if [[ $kind == agent ]]; then expect=$AGENT_ANSWER; else expect=$REQUEST; fi
  local args=(-p "$port" -c "$conns" -n "$n" -w "$WARMUP" --max-seconds "$MAX_SECONDS"
    --request "$REQUEST" --expect "$expect")
  ((tls)) && args+=(--tls)
  if ! run_waited "$WS_LOAD" "${args[@]}" >"$out" 2>&1; then
    log "$kind tls=$tls c=$conns: load run failed: $(cat "$out")"
    FAILURES=$((FAILURES + 1))
    return
  fi
  grep -q '"truncated": true' "$out" && log "$kind tls=$tls c=$conns: cut short by the ${MAX_SECONDS}s cap"
  log "  $kind: p50 $(json_number "$out" p50) us, p99 $(json_number "$out" p99) us, $(json_number "$out" msgs_per_s) requests/s"
  key=$kind,$tls,$conns
  for f in p50 p99 mean msgs_per_s connect_ms; do
    L[$key,$f]+="$(json_number "$out" "$f") "
  done
}
declare -A L
FAILURES=0

# ---------------------------------------------------------------------------------------------
log "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
START_US=$(now_us)

measure_startup agent
((REFERENCE)) && measure_startup reference

# Long-lived servers for the memory and load measurements.
start_agent
wait_listening || die "agent did not listen"
AGENT_PID=$SERVER_PID AGENT_PORT=$SERVER_PORT
log "agent pid $AGENT_PID on ports $AGENT_PORT/$((AGENT_PORT + 2))"
measure_memory agent
if ((REFERENCE)); then
  start_reference
  wait_listening || die "reference server did not listen"
  REF_PID=$SERVER_PID REF_PORT=$SERVER_PORT
  log "reference pid $REF_PID on ports $REF_PORT/$((REF_PORT + 2))"
  measure_memory reference
fi

CONFIGS=("0 1 $RT1" "0 50 $RT50" "1 1 $RT1" "1 50 $RT50")
for ((rep = 1; rep <= REPEATS; rep++)); do
  for cfg in "${CONFIGS[@]}"; do
    read -r tls conns n <<<"$cfg"
    log "run $rep/$REPEATS: $( ((tls)) && echo wss || echo ws) x$conns, $n round trips each"
    SERVER_PID=$AGENT_PID SERVER_PORT=$AGENT_PORT
    load_run agent "$tls" "$conns" "$n"
    if ((REFERENCE)); then
      SERVER_PID=$REF_PID SERVER_PORT=$REF_PORT
      load_run reference "$tls" "$conns" "$n"
    fi
  done
done
R[agent,hwm]=$(vm_kib "$AGENT_PID" VmHWM)
((REFERENCE)) && R[reference,hwm]=$(vm_kib "$REF_PID" VmHWM)
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
ELAPSED_S=$((($(now_us) - START_US) / 1000000))

# ---------------------------------------------------------------------------------------------
# The table.
list_median() { tr ' ' '\n' <<<"${L[$1]:-}" | grep . | median; }

row() { # label agent reference ratio
  printf '| %-46s | %12s | %12s | %9s |\n' "$1" "$2" "$3" "$4"
}
row_pair() { # label agent_value reference_value format
  local a b
  a=$(fmt "$2" "$4")
  if ((REFERENCE)); then b=$(fmt "$3" "$4"); else b="-"; fi
  row "$1" "$a" "$b" "$(ratio "$2" "$3")"
}

{
  echo
  echo "## Zorvi agent WebSocket benchmark vs. reference echo server"
  echo
  echo "agent: $ZORVI (build type $build_type)"
  if ((REFERENCE)); then echo "reference: $REF_VERSION, echo server bench/ws_echo_server.js"; else echo "reference: not run — $REFERENCE_WHY"; fi
  echo "machine: $(nproc) cores, load average $LOAD_BEFORE before / $LOAD_AFTER after;" \
    "other work on the machine may have been running — compare within a run, not across runs"
  echo "load: 127.0.0.1, one request outstanding per connection, type-99 request" \
    "($RT1 round trips with 1 connection, $RT50 per connection with 50, $WARMUP warm-up each);" \
    "medians of $REPEATS runs; run took ${ELAPSED_S}s"
  echo
  row "measure" "agent" "reference" "agent/ref"
  echo "|------------------------------------------------|--------------|--------------|-----------|"
  row_pair "start to listening, ws port (ms, median of $STARTUP_RUNS)" "${R[agent,up_ws]:-}" "${R[reference,up_ws]:-}" "%.1f"
  row_pair "start to listening, wss port (ms)" "${R[agent,up_wss]:-}" "${R[reference,up_wss]:-}" "%.1f"
  row_pair "VmRSS idle (MiB)" "$(kib_to_mib "${R[agent,rss_idle]:-}")" "$(kib_to_mib "${R[reference,rss_idle]:-}")" "%.1f"
  row_pair "CPU idle, no connections (% of a core)" "${R[agent,cpu_idle]:-}" "${R[reference,cpu_idle]:-}" "%.1f"
  row_pair "VmRSS, $IDLE_CONNECTIONS idle connections (MiB)" "$(kib_to_mib "${R[agent,rss_conn]:-}")" "$(kib_to_mib "${R[reference,rss_conn]:-}")" "%.1f"
  row_pair "threads, $IDLE_CONNECTIONS idle connections" "${R[agent,threads_conn]:-}" "${R[reference,threads_conn]:-}" "%d"
  row_pair "CPU, $IDLE_CONNECTIONS idle connections (% of a core)" "${R[agent,cpu_idle_conn]:-}" "${R[reference,cpu_idle_conn]:-}" "%.1f"
  row_pair "VmHWM after all runs (MiB)" "$(kib_to_mib "${R[agent,hwm]:-}")" "$(kib_to_mib "${R[reference,hwm]:-}")" "%.1f"
  for cfg in "${CONFIGS[@]}"; do
    read -r tls conns n <<<"$cfg"
    scheme=ws
    ((tls)) && scheme=wss
    a=agent,$tls,$conns b=reference,$tls,$conns
    if ((conns == 1)); then
      row_pair "$scheme: open a connection (ms)" "$(list_median "$a,connect_ms")" "$(list_median "$b,connect_ms")" "%.1f"
    fi
    row_pair "$scheme x$conns: round trip p50 (us)" "$(list_median "$a,p50")" "$(list_median "$b,p50")" "%.1f"
    row_pair "$scheme x$conns: round trip p99 (us)" "$(list_median "$a,p99")" "$(list_median "$b,p99")" "%.1f"
    row_pair "$scheme x$conns: round trip mean (us)" "$(list_median "$a,mean")" "$(list_median "$b,mean")" "%.1f"
    row_pair "$scheme x$conns: answered requests/s" "$(list_median "$a,msgs_per_s")" "$(list_median "$b,msgs_per_s")" "%.0f"
  done
  echo
  echo "agent/ref: below 1 is better for times and memory, above 1 is better for requests/s."
  echo "'open a connection' is the TCP connect + upgrade (+ TLS handshake), from the 1-connection runs."
  echo "The agent answers with its 24-character version text, the reference echoes the 20-character request."
  ((FAILURES == 0)) || echo "WARNING: $FAILURES load run(s) failed; see the log lines above."
} | tee "$SCRATCH/table.md"

((FAILURES == 0))
