#!/usr/bin/env bash
# The Windows agent against the Linux agent on the same path: zorvi.exe under Wine and the
# Linux zorvi, each driven by zorvi-page against one plimsek-server, in alternating pairs
# (Linux first), to show what the Windows platform layer, and Wine beneath it, cost.
#
#   bench/wine_speed_pairs.sh [LINUX_BUILD [ZORVI_EXE]]
#
# LINUX_BUILD (default <repo>/build) holds zorvi, plimsek-server and zorvi-page; ZORVI_EXE
# (default <repo>/build-windows/dist/zorvi.exe) is scripts/build-windows's. Paths: loopback,
# and as root the shaped namespace path of the speed benches (tbf, 500 Mbit/s each way), where
# both agents run in the client's namespace (zorvi.exe with a Wine prefix and wineserver of
# its own there). Rows: download and upload, one stream. Measures: the rate (higher wins) and
# the agent's CPU seconds per gigabit (lower wins; for zorvi.exe its process and the prefix's
# wineserver, which carries Wine's socket calls; the log line of each run gives the
# wineserver's part). Printed per row: both medians, the median ratio (Windows / Linux), its
# spread and how many pairs each side won; "ahead" / "behind" when the Windows agent / the
# Linux agent wins at least 8 of 10 pairs, "level" otherwise.
#
# Knobs: ZORVI_BENCH_PAIRS [10], ZORVI_BENCH_SECONDS [3], ZORVI_BENCH_SHAPED [1 as root],
# ZORVI_BENCH_LOOPBACK [1], ZORVI_BENCH_SHAPED_MBIT [500]. Traffic goes to 127.0.0.1 and to
# addresses inside namespaces made here; every loop is bounded in count and time; everything
# started or made here is stopped and removed on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export BENCH_NAME=wine_speed_pairs
# shellcheck source=bench_lib.sh
source "$ROOT/bench/bench_lib.sh"

BUILD=${1:-$ROOT/build}
EXE=${2:-$ROOT/build-windows/dist/zorvi.exe}
PAIRS=${ZORVI_BENCH_PAIRS:-10}
SECONDS_PER_RUN=${ZORVI_BENCH_SECONDS:-3}
LOOPBACK=${ZORVI_BENCH_LOOPBACK:-1}
SHAPED=${ZORVI_BENCH_SHAPED:-$( ((EUID == 0)) && echo 1 || echo 0)}
SHAPED_MBIT=${ZORVI_BENCH_SHAPED_MBIT:-500}
in_range() { [[ $1 =~ ^[0-9]+$ ]] && (($1 >= $2 && $1 <= $3)); }
in_range "$PAIRS" 1 50 || die "ZORVI_BENCH_PAIRS must be 1..50"
in_range "$SECONDS_PER_RUN" 1 30 || die "ZORVI_BENCH_SECONDS must be 1..30"
in_range "$SHAPED_MBIT" 1 10000 || die "ZORVI_BENCH_SHAPED_MBIT must be 1..10000"
if ((SHAPED)) && ((EUID != 0)); then die "the shaped path needs root (ZORVI_BENCH_SHAPED=0 skips it)"; fi
ZORVI=$BUILD/src/host/zorvi
SERVER=$BUILD/src/testserver/plimsek-server
PAGE=$BUILD/src/page/cli/zorvi-page
for f in "$ZORVI" "$SERVER" "$PAGE"; do [[ -x $f ]] || die "$f missing: build $BUILD first"; done
[[ -f $EXE ]] || die "$EXE missing: run scripts/build-windows"
WINE=$(command -v wine64 || command -v wine || true)
[[ -n $WINE ]] || { [[ -x /usr/lib/wine/wine64 ]] && WINE=/usr/lib/wine/wine64; }
[[ -n $WINE ]] || die "Wine is not installed (scripts/setup installs wine64)"
WINESERVER=$(dirname "$WINE")/wineserver
HZ=$(getconf CLK_TCK)
RUN_LIMIT_S=$((SECONDS_PER_RUN * 4 + 60))
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

SCRATCH=$(mktemp -d /tmp/zorvi-wine-bench.XXXXXX)
NAMESPACES=()
PREFIXES=()
cleanup() {
  local prefix
  stop_all_processes
  for prefix in "${PREFIXES[@]}"; do
    WINEPREFIX=$prefix timeout 20 "$WINESERVER" -k >/dev/null 2>&1 || true
  done
  remove_namespaces "${NAMESPACES[@]}"
  [[ -n ${ZORVI_BENCH_KEEP:-} ]] || rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

listening() { # ns port
  (in_ns "$1" ss -Hltn "sport = :$2") 2>/dev/null | grep -q .
}
wait_listening() { # ns port pid seconds what output-file
  local i
  for ((i = 0; i < $4 * 20; i++)); do
    listening "$1" "$2" && return 0
    kill -0 "$3" 2>/dev/null || die "$5 ended before it listened: $(tail -c 300 "$6")"
    sleep 0.05
  done
  die "$5 does not listen on $2: $(tail -c 300 "$6")"
}
free_ports() { # n: a base port with n free ports above it (loopback of this namespace)
  local b i ok
  for _ in $(seq 1 100); do
    b=$((20000 + RANDOM % 30000)) ok=1
    for ((i = 0; i < $1; i++)); do listening "" $((b + i)) && { ok=0; break; }; done
    ((ok)) && { echo "$b"; return 0; }
  done
  return 1
}
calc() { awk "BEGIN { $1 }" </dev/null; }

# ----- one path's peers ------------------------------------------------------------------------
# Sets P_NS (the agents' and the page's namespace, "" for loopback), P_SERVER (address:port),
# the agents' ports and pids, and the prefix's wineserver pid.
start_path() { # client-ns server-ns server-address tag
  P_NS=$1
  local server_ns=$2 address=$3 dir=$SCRATCH/$4 http prefix prefix_dir pid
  mkdir -p "$dir/linux" "$dir/windows"
  if [[ -z $P_NS ]]; then
    http=$(free_ports 3) || die "no free ports"
    P_LINUX_PORT=$(free_ports 3) || die "no free ports"
    P_WINDOWS_PORT=$(free_ports 3) || die "no free ports"
  else
    http=9000 P_LINUX_PORT=32658 P_WINDOWS_PORT=33658
  fi
  P_SERVER=$address:$http
  (in_ns "$server_ns" "$SERVER" --address "$address" --port "$http" \
    --download-port $((http + 1)) --upload-port $((http + 2)) --xfer 100000000000 \
    --tcp-stats --quiet --db "$dir/reports.db") >"$dir/server.log" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  wait_listening "$server_ns" "$http" "$pid" 10 plimsek-server "$dir/server.log"
  # DISPLAY unset: the agents would otherwise open their notice windows.
  (in_ns "$P_NS" env -u DISPLAY ZORVI_PROGRAM_DIR="$dir/linux" \
    ZORVI_LOCK_FILE="$dir/linux/zorvi.lock" "$ZORVI" "-p$P_LINUX_PORT") \
    >"$dir/linux/agent.out" 2>&1 &
  P_LINUX_PID=$!
  PIDS+=("$P_LINUX_PID")
  wait_listening "$P_NS" "$P_LINUX_PORT" "$P_LINUX_PID" 10 "the Linux agent" \
    "$dir/linux/agent.out"
  prefix=$dir/wineprefix
  P_PREFIX=$prefix
  PREFIXES+=("$prefix")
  log "$4: making a Wine prefix"
  (export WINEPREFIX=$prefix; in_ns "$P_NS" timeout 180 "$WINE" wineboot -i) \
    >"$dir/wineboot.log" 2>&1 || die "Wine cannot start here: $(tail -c 300 "$dir/wineboot.log")"
  # The new prefix's first session winds down for some seconds after wineboot returns, and a
  # program started meanwhile may be ended with it (exit 0, no message).
  WINEPREFIX=$prefix timeout 60 "$WINESERVER" --wait >/dev/null 2>&1 || true
  cp "$EXE" "$dir/windows/zorvi.exe"
  (cd "$dir/windows" && export WINEPREFIX=$prefix &&
    in_ns "$P_NS" env -u DISPLAY ZORVI_PROGRAM_DIR="$dir/windows" \
      ZORVI_LOCK_FILE="$dir/windows/zorvi.lock" "$WINE" "$dir/windows/zorvi.exe" nogui \
      "-p$P_WINDOWS_PORT") >"$dir/windows/agent.out" 2>&1 &
  P_WINDOWS_PID=$!
  PIDS+=("$P_WINDOWS_PID")
  wait_listening "$P_NS" "$P_WINDOWS_PORT" "$P_WINDOWS_PID" 60 zorvi.exe "$dir/windows/agent.out"
  # The prefix's wineserver works in a directory named for the prefix's device and inode.
  prefix_dir=$(printf 'server-%x-%x' "$(stat -c %d "$prefix")" "$(stat -c %i "$prefix")")
  P_WINESERVER_PID=""
  for pid in $(pgrep -f wineserver || true); do
    [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == */"$prefix_dir" ]] && P_WINESERVER_PID=$pid
  done
  [[ -n $P_WINESERVER_PID ]] || die "no wineserver for the prefix ($prefix_dir)"
  log "$4: plimsek-server $P_SERVER, Linux agent :$P_LINUX_PORT, zorvi.exe :$P_WINDOWS_PORT"
}

stop_path() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  stop_all_processes
  PIDS=()
  WINEPREFIX=$P_PREFIX timeout 20 "$WINESERVER" -k >/dev/null 2>&1 || true
}

alive() { # pid what
  [[ -e /proc/$1/stat ]] ||
    die "$2 (pid $1) has ended: $(tail -c 400 "$SCRATCH"/*/windows/agent.out 2>/dev/null)"
}

# ----- one run ---------------------------------------------------------------------------------
# Sets LAST_OK, LAST_MBPS and LAST_CPG (the agent's CPU s per Gbit).
run_one() { # linux|windows direction
  local port=$P_LINUX_PORT out=$SCRATCH/page.json a0 a1 w0=0 w1=0 kbps gbit rc=0
  local pid=$P_LINUX_PID
  [[ $1 == windows ]] && port=$P_WINDOWS_PORT pid=$P_WINDOWS_PID
  LAST_OK=0
  alive "$pid" "$1 agent"
  [[ $1 == windows ]] && alive "$P_WINESERVER_PID" wineserver
  a0=$(cpu_ticks "$pid")
  [[ $1 == windows ]] && w0=$(cpu_ticks "$P_WINESERVER_PID")
  (in_ns "$P_NS" timeout "$RUN_LIMIT_S" "$PAGE" speed --agent "ws://127.0.0.1:$port" \
    --server "$P_SERVER" --duration $((SECONDS_PER_RUN * 1000)) --sessions 1 \
    --direction "$2" --json --no-progress) >"$out" 2>"$SCRATCH/page.err" || rc=$?
  alive "$pid" "$1 agent"
  [[ $1 == windows ]] && alive "$P_WINESERVER_PID" wineserver
  a1=$(cpu_ticks "$pid")
  [[ $1 == windows ]] && w1=$(cpu_ticks "$P_WINESERVER_PID")
  kbps=$(json_number "$out" bandwidth_kbps)
  if ((rc != 0)) || [[ -z $kbps || $kbps == null ]]; then
    log "$1 $2 failed (exit $rc): $(head -c 300 "$SCRATCH/page.err")"
    return 0
  fi
  gbit=$(page_gbit "$out" "$kbps" "$SECONDS_PER_RUN")
  LAST_OK=1 LAST_MBPS=$(calc "print $kbps / 1000")
  LAST_CPG=$(calc "print ($a1 - $a0 + $w1 - $w0) / $HZ / $gbit")
  log "  $1 $2: $(fmt "$LAST_MBPS" %.1f) Mbit/s, cpu $(calc "print ($a1 - $a0 + $w1 - $w0) / $HZ") s (wineserver $(calc "print ($w1 - $w0) / $HZ") s)"
}

ROWS=()
declare -A PAIR DROPPED
measure_path() { # tag
  local d i lr lc row
  for d in download upload; do
    row=$1,$d
    ROWS+=("$row")
    DROPPED[$row]=0
    for ((i = 1; i <= PAIRS; i++)); do
      log "$1 $d: pair $i of $PAIRS"
      run_one linux "$d"
      ((LAST_OK)) || { DROPPED[$row]=$((DROPPED[$row] + 1)); continue; }
      lr=$LAST_MBPS lc=$LAST_CPG
      run_one windows "$d"
      ((LAST_OK)) || { DROPPED[$row]=$((DROPPED[$row] + 1)); continue; }
      # judge's first side is the one whose wins make "ahead": the Windows agent.
      PAIR[$row,rate]="${PAIR[$row,rate]:-} $LAST_MBPS:$lr"
      PAIR[$row,cpu]="${PAIR[$row,cpu]:-} $LAST_CPG:$lc"
    done
  done
}

if ((LOOPBACK)); then
  start_path "" "" 127.0.0.1 loopback
  measure_path loopback
  stop_path
fi
if ((SHAPED)); then
  make_shaped_path "zwb$$" "$SHAPED_MBIT"
  start_path "$NS_C" "$NS_S" 10.88.1.2 "${SHAPED_MBIT}M-netns"
  measure_path "${SHAPED_MBIT}M-netns"
  stop_path
fi

echo
echo "zorvi.exe under Wine against the Linux zorvi, one stream, $PAIRS pairs of ${SECONDS_PER_RUN} s runs"
echo "rate in Mbit/s (higher wins); agent CPU in s per Gbit moved (lower wins; zorvi.exe with its"
echo "wineserver); ratio = Windows / Linux; ahead / behind: the Windows / Linux agent wins 80 % of the pairs"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '| %-12s | %-9s | %-7s | %9s | %9s | %6s | %11s | %11s | %9s | %-7s | %8s |\n' \
  path direction measure windows linux ratio "ratio IQR" "ratio range" "wins w:l" verdict "left out"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' -------------- ----------- --------- ----------: \
  ----------: -------: ------------: ------------: ----------: --------- ---------:
for row in "${ROWS[@]}"; do
  IFS=, read -r p d <<<"$row"
  for m in rate cpu; do
    higher=0 f=%.3f
    [[ $m == rate ]] && higher=1 f=%.1f
    # shellcheck disable=SC2086 # the pairs are words
    IFS='|' read -r wm lm mr iqr range wins verdict < <(judge "$higher" "$f" ${PAIR[$row,$m]:-})
    printf '| %-12s | %-9s | %-7s | %9s | %9s | %6s | %11s | %11s | %9s | %-7s | %8s |\n' \
      "$p" "$d" "$m" "$wm" "$lm" "$mr" "$iqr" "$range" "$wins" "$verdict" "${DROPPED[$row]}"
  done
done
