# shellcheck shell=bash disable=SC2034 # the variables set here are the sourcing scripts'
# The speed benches' shared set-up (sourced by speed_bench.sh and speed_pairs.sh after they set
# their defaults): knobs, clean-up, the Release build, the peers of one path (plimsek-server, the
# iperf3 and iperf2 servers, the agent), one run of each tool, and the shaped namespace path.
#
# run_agent, run_iperf and run_iperf2 add their samples to R[<key>,<measure>]; the first two also
# leave the run's own figures in LAST_OK (1 when the run gave figures), LAST_MBPS, LAST_CLIENT_CPG and
# LAST_SERVER_CPG (CPU seconds per gigabit moved, client and server role).
#
# Knobs are described in speed_bench.sh.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
SECONDS_PER_RUN=${ZORVI_BENCH_SECONDS:-${SPEED_DEFAULT_SECONDS:-5}}
REPEATS=${ZORVI_BENCH_REPEATS:-3}
SESSION_COUNTS=${ZORVI_BENCH_SESSIONS:-"1 4"}
SHAPED=${ZORVI_BENCH_SHAPED:-1}
SHAPED_MBIT=${ZORVI_BENCH_SHAPED_MBIT:-500}
BUFFERS=${ZORVI_BENCH_BUFFERS:-}
BUFFER_ARGS=()
[[ -n $BUFFERS ]] && BUFFER_ARGS=(--buffers "$BUFFERS")
LISTEN_WAIT_S=10
RUN_LIMIT_S=$((3 * SECONDS_PER_RUN + 60))
HZ=$(getconf CLK_TCK)
export PATH=$PATH:/usr/sbin:/sbin

BENCH_NAME=${BENCH_NAME:-speed_bench}
# shellcheck source=bench_lib.sh
source "$ROOT/bench/bench_lib.sh"

in_range() { [[ $1 =~ ^[0-9]+$ ]] && (($1 >= $2 && $1 <= $3)); }
in_range "$SECONDS_PER_RUN" 1 60 || die "ZORVI_BENCH_SECONDS must be 1..60"
in_range "$REPEATS" 1 20 || die "ZORVI_BENCH_REPEATS must be 1..20"
in_range "$SHAPED_MBIT" 1 10000 || die "ZORVI_BENCH_SHAPED_MBIT must be 1..10000"
for n in $SESSION_COUNTS; do
  in_range "$n" 1 64 || die "ZORVI_BENCH_SESSIONS: $n is not 1..64"
done

# ---------------------------------------------------------------------------------------------
# Clean-up: every process started here is in PIDS, every namespace in NAMESPACES.
SCRATCH=$(mktemp -d /tmp/zorvi-speed-bench.XXXXXX)
NAMESPACES=()
cleanup() {
  stop_all_processes
  remove_namespaces "${NAMESPACES[@]}"
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The same without replacing the shell: bash's `time` prints nothing for a subshell that execs.
run_in_ns() {
  local ns=$1
  shift
  if [[ -n $ns ]]; then ip netns exec "$ns" "$@"; else "$@"; fi
}

# Starts a long-running program; sets STARTED_PID.
start_bg() { # ns out-file program args...
  local ns=$1 out=$2
  shift 2
  in_ns "$ns" "$@" >"$out" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
}

listening() { # ns port
  if [[ -n $1 ]]; then
    [[ -n $(ss -N "$1" -Hltn "( sport = :$2 )" 2>/dev/null) ]]
  else
    [[ -n $(ss -Hltn "( sport = :$2 )" 2>/dev/null) ]]
  fi
}

wait_listening() { # ns port pid what
  local i
  for ((i = 0; i < LISTEN_WAIT_S * 20; i++)); do
    listening "$1" "$2" && return 0
    kill -0 "$3" 2>/dev/null || die "$4 ended before it listened on port $2"
    sleep 0.05
  done
  die "$4 did not listen on port $2 within ${LISTEN_WAIT_S}s"
}

# Three ports p, p+1, p+2 free on 127.0.0.1.
free_port_triple() {
  local p i
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 30000))
    if ! listening "" "$p" && ! listening "" $((p + 1)) && ! listening "" $((p + 2)); then
      echo "$p"
      return 0
    fi
  done
  return 1
}

calc() { awk "BEGIN { $1 }" </dev/null; }


# ---------------------------------------------------------------------------------------------
# Build.
command -v iperf3 >/dev/null || die "iperf3 not found (apt-get install iperf3)"
command -v iperf >/dev/null || die "iperf (iperf2) not found (apt-get install iperf)"
command -v ss >/dev/null || die "ss (iproute2) not found"
command -v cmake >/dev/null || die "cmake not found"
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  log "configuring $BUILD (Release)"
  launcher=()
  command -v ccache >/dev/null &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
    >"$SCRATCH/configure.log" 2>&1 ||
    { cat "$SCRATCH/configure.log" >&2; die "configure failed"; }
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[[ $build_type == Release ]] || log "note: $BUILD is a '$build_type' build; figures are meant for Release"
log "building zorvi, plimsek-server, zorvi-page and poll_cost in $BUILD (-j2)"
cmake --build "$BUILD" -j2 --target zorvi plimsek-server zorvi-page poll_cost >"$SCRATCH/build.log" 2>&1 ||
  { tail -40 "$SCRATCH/build.log" >&2; die "build failed"; }
ZORVI=$BUILD/src/host/zorvi
SERVER=$BUILD/src/testserver/plimsek-server
PAGE=$BUILD/src/page/cli/zorvi-page
POLL_COST=$BUILD/bench/poll_cost
for f in "$ZORVI" "$SERVER" "$PAGE" "$POLL_COST"; do [[ -x $f ]] || die "$f missing"; done

# The agent's run sequence polls its test every 2 ms for as long as the test runs (its design:
# status changes reach the page within milliseconds). Its CPU per second on this machine, by
# itself, so that the table can show the agent's CPU without it beside the whole figure.
POLL_CPU_PER_S=$("$POLL_COST" 2 "$SECONDS_PER_RUN" | awk -v s="$SECONDS_PER_RUN" '{ print $1 / s }')

# ---------------------------------------------------------------------------------------------
# One path's peers. Sets P_NS (namespace of the agent and the clients, "" for loopback),
# P_SERVER_NS, P_SERVER_ADDR, P_HTTP, P_IPERF, P_AGENT_URL and the pids.
start_peers() { # client-ns server-ns server-address tag
  P_NS=$1 P_SERVER_NS=$2 P_SERVER_ADDR=$3
  local tag=$4 dir=$SCRATCH/$4 agent_port
  mkdir -p "$dir"
  if [[ -z $P_NS ]]; then
    P_HTTP=$(free_port_triple) || die "no free ports"
    P_IPERF=$(free_port_triple) || die "no free ports"
    agent_port=$(free_port_triple) || die "no free ports"
  else
    P_HTTP=9000 P_IPERF=5201 agent_port=32658
  fi
  start_bg "$P_SERVER_NS" "$dir/server.log" "$SERVER" --address "$P_SERVER_ADDR" --port "$P_HTTP" \
    --download-port $((P_HTTP + 1)) --upload-port $((P_HTTP + 2)) --xfer 100000000000 \
    --tcp-stats --quiet
  P_SERVER_PID=$STARTED_PID
  start_bg "$P_SERVER_NS" "$dir/iperf3-server.log" iperf3 -s -B "$P_SERVER_ADDR" -p "$P_IPERF"
  P_IPERF_PID=$STARTED_PID
  P_IPERF2=$((P_IPERF + 1))
  start_bg "$P_SERVER_NS" "$dir/iperf2-server.log" iperf -s -B "$P_SERVER_ADDR" -p "$P_IPERF2"
  P_IPERF2_PID=$STARTED_PID
  # DISPLAY unset: the agent would otherwise open its notice window.
  start_bg "$P_NS" "$dir/agent.log" env -u DISPLAY ZORVI_PROGRAM_DIR="$dir" \
    ZORVI_LOCK_FILE="$dir/zorvi.lock" "$ZORVI" "-p$agent_port"
  P_AGENT_PID=$STARTED_PID
  P_AGENT_URL=ws://127.0.0.1:$agent_port
  wait_listening "$P_SERVER_NS" "$P_HTTP" "$P_SERVER_PID" plimsek-server
  wait_listening "$P_SERVER_NS" "$P_IPERF" "$P_IPERF_PID" "iperf3 server"
  wait_listening "$P_SERVER_NS" "$P_IPERF2" "$P_IPERF2_PID" "iperf2 server"
  wait_listening "$P_NS" "$agent_port" "$P_AGENT_PID" zorvi
  log "$tag: plimsek-server $P_SERVER_ADDR:$P_HTTP, iperf3 :$P_IPERF, agent $P_AGENT_URL"
}

stop_peers() {
  local pid i
  for pid in "$P_AGENT_PID" "$P_SERVER_PID" "$P_IPERF_PID" "$P_IPERF2_PID"; do
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    forget_pid "$pid"
  done
}

declare -A R # R[<path>,<direction>,<streams>,<measure>] = space-separated samples

add() { R[$1]="${R[$1]:-} $2"; }

# The whole machine's busy ticks (user, nice, system, irq, softirq; idle, iowait and steal not):
# both ends and the path's kernel work, wherever the kernel ran it.
machine_ticks() { awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8; exit }' /proc/stat; }

# One speed test through the agent; adds rate and CPU samples under key prefix $1.
run_agent() { # key direction streams
  local key=$1 out=$SCRATCH/page.json a0 s0 a1 s1 kbps gbit w0 w1 m0 m1 rc=0
  LAST_OK=0
  a0=$(cpu_ticks "$P_AGENT_PID")
  s0=$(cpu_ticks "$P_SERVER_PID")
  m0=$(machine_ticks)
  w0=$(date +%s.%N)
  (in_ns "$P_NS" timeout "$RUN_LIMIT_S" "$PAGE" speed --agent "$P_AGENT_URL" \
    --server "$P_SERVER_ADDR:$P_HTTP" --duration $((SECONDS_PER_RUN * 1000)) --sessions "$3" \
    "${BUFFER_ARGS[@]}" --direction "$2" --json --no-progress) >"$out" 2>"$SCRATCH/page.err" ||
    rc=$?
  a1=$(cpu_ticks "$P_AGENT_PID")
  s1=$(cpu_ticks "$P_SERVER_PID")
  m1=$(machine_ticks)
  w1=$(date +%s.%N)
  kbps=$(json_number "$out" bandwidth_kbps)
  if ((rc != 0)) || [[ -z $kbps || $kbps == null ]]; then
    log "zorvi-page $2 x$3 failed (exit $rc): $(head -c 300 "$SCRATCH/page.err")"
    return 0
  fi
  gbit=$(page_gbit "$out" "$kbps" "$SECONDS_PER_RUN")
  LAST_OK=1 LAST_MBPS=$(calc "print $kbps / 1000")
  LAST_CLIENT_CPG=$(calc "print ($a1 - $a0) / $HZ / $gbit")
  LAST_SERVER_CPG=$(calc "print ($s1 - $s0) / $HZ / $gbit")
  add "$key,agent_mbps" "$LAST_MBPS"
  add "$key,agent_client_cpg" "$(calc "print ($a1 - $a0) / $HZ / $gbit")"
  # The whole run (connections, the latency probe, the report) counts as the poll's time.
  add "$key,agent_poll_cpg" "$(calc "print $POLL_CPU_PER_S * ($w1 - $w0) / $gbit")"
  add "$key,agent_server_cpg" "$(calc "print ($s1 - $s0) / $HZ / $gbit")"
  add "$key,agent_total_cpg" "$(calc "print ($a1 - $a0 + $s1 - $s0) / $HZ / $gbit")"
  add "$key,agent_machine_cpg" "$(calc "print ($m1 - $m0) / $HZ / $gbit")"
  log "  agent  $key: $(calc "printf \"%.1f\", $kbps / 1000") Mbit/s, cpu agent $(calc "print ($a1 - $a0) / $HZ") s, server $(calc "print ($s1 - $s0) / $HZ") s, $(fmt "$gbit" %.2f) Gbit"
}

# One iperf3 run; adds rate and CPU samples under key prefix $1.
run_iperf() { # key direction streams
  local key=$1 out=$SCRATCH/iperf3.json times=$SCRATCH/iperf3.time s0 s1 m0 m1 c bps bytes gbit rc=0
  local reverse=()
  LAST_OK=0
  [[ $2 == download ]] && reverse=(-R)
  s0=$(cpu_ticks "$P_IPERF_PID")
  m0=$(machine_ticks)
  {
    TIMEFORMAT='%3U %3S'
    time (run_in_ns "$P_NS" timeout "$RUN_LIMIT_S" iperf3 -c "$P_SERVER_ADDR" -p "$P_IPERF" \
      -P "$3" -t "$SECONDS_PER_RUN" -J --connect-timeout 3000 "${reverse[@]}" \
      >"$out" 2>"$SCRATCH/iperf3.err") || rc=$?
  } 2>"$times"
  s1=$(cpu_ticks "$P_IPERF_PID")
  m1=$(machine_ticks)
  c=$(awk 'END { print $1 + $2 }' "$times")
  bps=$(json_number "$out" bits_per_second sum_received)
  bytes=$(json_number "$out" bytes sum_received)
  if ((rc != 0)) || [[ -z $bps || -z $bytes ]]; then
    log "iperf3 $2 -P $3 failed (exit $rc): $(head -c 300 "$SCRATCH/iperf3.err")"
    return 0
  fi
  gbit=$(calc "print $bytes * 8 / 1e9")
  LAST_OK=1 LAST_MBPS=$(calc "print $bps / 1e6")
  LAST_CLIENT_CPG=$(calc "print $c / $gbit")
  LAST_SERVER_CPG=$(calc "print ($s1 - $s0) / $HZ / $gbit")
  add "$key,iperf_mbps" "$LAST_MBPS"
  add "$key,iperf_client_cpg" "$(calc "print $c / $gbit")"
  add "$key,iperf_server_cpg" "$(calc "print ($s1 - $s0) / $HZ / $gbit")"
  add "$key,iperf_total_cpg" "$(calc "print ($c + ($s1 - $s0) / $HZ) / $gbit")"
  add "$key,iperf_machine_cpg" "$(calc "print ($m1 - $m0) / $HZ / $gbit")"
  log "  iperf3 $key: $(calc "printf \"%.1f\", $bps / 1e6") Mbit/s, cpu client $c s, server $(calc "print ($s1 - $s0) / $HZ") s, $(fmt "$gbit" %.2f) Gbit"
}

# One iperf2 run (several streams: its threads against the agent's sessions); adds rate and CPU
# samples under key prefix $1. With -y C it prints one line per stream: field 8 is the stream's
# bytes.
run_iperf2() { # key direction streams
  local key=$1 out=$SCRATCH/iperf2.csv times=$SCRATCH/iperf2.time s0 s1 c bytes gbit rc=0
  local reverse=()
  [[ $2 == download ]] && reverse=(-R)
  s0=$(cpu_ticks "$P_IPERF2_PID")
  {
    TIMEFORMAT='%3U %3S'
    time (run_in_ns "$P_NS" timeout "$RUN_LIMIT_S" iperf -c "$P_SERVER_ADDR" -p "$P_IPERF2" \
      -P "$3" -t "$SECONDS_PER_RUN" -y C "${reverse[@]}" >"$out" 2>"$SCRATCH/iperf2.err") || rc=$?
  } 2>"$times"
  s1=$(cpu_ticks "$P_IPERF2_PID")
  c=$(awk 'END { print $1 + $2 }' "$times")
  bytes=$(awk -F, 'NF >= 9 && $6 > 0 { b += $8; n++ } END { if (n) print b }' "$out")
  if ((rc != 0)) || [[ -z $bytes ]]; then
    log "iperf2 $2 -P $3 failed (exit $rc): $(head -c 300 "$SCRATCH/iperf2.err")"
    return 0
  fi
  gbit=$(calc "print $bytes * 8 / 1e9")
  add "$key,iperf2_mbps" "$(calc "print $bytes * 8 / $SECONDS_PER_RUN / 1e6")"
  add "$key,iperf2_client_cpg" "$(calc "print $c / $gbit")"
  add "$key,iperf2_server_cpg" "$(calc "print ($s1 - $s0) / $HZ / $gbit")"
  log "  iperf2 $key: $(calc "printf \"%.1f\", $bytes * 8 / $SECONDS_PER_RUN / 1e6") Mbit/s, cpu client $c s, server $(calc "print ($s1 - $s0) / $HZ") s, $(fmt "$gbit" %.2f) Gbit"
}


# ---------------------------------------------------------------------------------------------
# The shaped routed path (root only): three namespaces, the middle one shaped with tbf. Sets
# SHAPED_WHY (empty when the path is there), NS_C, NS_S and SHAPED_LABEL.
open_shaped_path() {
  SHAPED_WHY=""
  if [[ $SHAPED != 1 ]]; then
    SHAPED_WHY="skipped (ZORVI_BENCH_SHAPED=$SHAPED)"
  elif (($(id -u) != 0)); then
    SHAPED_WHY="skipped (needs root)"
  elif ! command -v ip >/dev/null || ! command -v tc >/dev/null; then
    SHAPED_WHY="skipped (ip/tc not found)"
  fi
  if [[ -z $SHAPED_WHY ]]; then
    make_shaped_path "zbench$$" "$SHAPED_MBIT" 262144
    SHAPED_LABEL="${SHAPED_MBIT}M-netns"
  fi
}
