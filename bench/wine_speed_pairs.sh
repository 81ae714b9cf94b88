#!/usr/bin/env bash
# The Windows agent against the Linux agent on the same loopback path: zorvi.exe under Wine and
# the Linux zorvi, each driven by zorvi-page against one plimsek-server, in alternating pairs
# (Linux first), to show what the Windows platform layer (and Wine beneath it) costs.
#
#   bench/wine_speed_pairs.sh [LINUX_BUILD [ZORVI_EXE]]
#
# LINUX_BUILD (default <repo>/build) holds zorvi, plimsek-server and zorvi-page; ZORVI_EXE
# (default <repo>/build-windows/dist/zorvi.exe) is scripts/build-windows's. Rows: download and
# upload, one stream. Measures: the rate (higher wins) and the agent's CPU seconds per gigabit
# (lower wins; for zorvi.exe its process and the prefix's wineserver, which carries Wine's
# waits). Printed per row: both medians, the median ratio (Windows / Linux), its spread and how
# many pairs each side won; "ahead" / "behind" when the Windows agent / the Linux agent wins at
# least 8 of 10 pairs, "level" otherwise.
#
# Knobs: ZORVI_BENCH_PAIRS [10], ZORVI_BENCH_SECONDS [3]. Traffic goes to 127.0.0.1 only;
# every loop is bounded in count and time; everything started here is stopped on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_NAME=wine_speed_pairs
# shellcheck source=bench_lib.sh
source "$ROOT/bench/bench_lib.sh"

BUILD=${1:-$ROOT/build}
EXE=${2:-$ROOT/build-windows/dist/zorvi.exe}
PAIRS=${ZORVI_BENCH_PAIRS:-10}
SECONDS_PER_RUN=${ZORVI_BENCH_SECONDS:-3}
[[ $PAIRS =~ ^[0-9]+$ ]] && ((PAIRS >= 1 && PAIRS <= 50)) || die "ZORVI_BENCH_PAIRS must be 1..50"
[[ $SECONDS_PER_RUN =~ ^[0-9]+$ ]] && ((SECONDS_PER_RUN >= 1 && SECONDS_PER_RUN <= 30)) ||
  die "ZORVI_BENCH_SECONDS must be 1..30"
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

SCRATCH=$(mktemp -d /tmp/zorvi-wine-bench.XXXXXX)
cleanup() {
  stop_all_processes
  WINEPREFIX=$SCRATCH/wineprefix timeout 20 "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_ports() { # n: a base port with n free ports above it
  local b i ok
  for _ in $(seq 1 100); do
    b=$((20000 + RANDOM % 30000)) ok=1
    for ((i = 0; i < $1; i++)); do port_free $((b + i)) || { ok=0; break; }; done
    ((ok)) && { echo "$b"; return 0; }
  done
  return 1
}
wait_port() { # port pid seconds what
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    port_free "$1" || return 0
    kill -0 "$2" 2>/dev/null || die "$4 ended before it listened"
    sleep 0.05
  done
  die "$4 does not listen on $1"
}
calc() { awk "BEGIN { $1 }" </dev/null; }

# ----- the peers -------------------------------------------------------------------------------
http=$(free_ports 3) || die "no free ports"
"$SERVER" --port "$http" --download-port $((http + 1)) --upload-port $((http + 2)) \
  --xfer 100000000000 --tcp-stats --quiet --db "$SCRATCH/reports.db" \
  >"$SCRATCH/server.log" 2>&1 &
PIDS+=("$!")
wait_port "$http" "$!" 10 plimsek-server

mkdir -p "$SCRATCH/linux" "$SCRATCH/windows"
linux_port=$(free_ports 3) || die "no free ports"
# DISPLAY unset: the agent would otherwise open its notice window.
env -u DISPLAY ZORVI_PROGRAM_DIR="$SCRATCH/linux" ZORVI_LOCK_FILE="$SCRATCH/linux/zorvi.lock" \
  "$ZORVI" "-p$linux_port" >"$SCRATCH/linux/agent.out" 2>&1 &
LINUX_PID=$!
PIDS+=("$LINUX_PID")
wait_port "$linux_port" "$LINUX_PID" 10 "the Linux agent"

export WINEPREFIX=$SCRATCH/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
log "making a Wine prefix"
timeout 180 "$WINE" wineboot -i >"$SCRATCH/wineboot.log" 2>&1 || die "Wine cannot start here"
cp "$EXE" "$SCRATCH/windows/zorvi.exe"
windows_port=$(free_ports 3) || die "no free ports"
(cd "$SCRATCH/windows" && env -u DISPLAY ZORVI_PROGRAM_DIR="$SCRATCH/windows" \
  ZORVI_LOCK_FILE="$SCRATCH/windows/zorvi.lock" exec "$WINE" "$SCRATCH/windows/zorvi.exe" \
  nogui "-p$windows_port") >"$SCRATCH/windows/agent.out" 2>&1 &
WINDOWS_PID=$!
PIDS+=("$WINDOWS_PID")
wait_port "$windows_port" "$WINDOWS_PID" 60 "zorvi.exe"
WINESERVER_PID=$(pgrep -n -x wineserver || true)
[[ -n $WINESERVER_PID ]] || die "no wineserver for the prefix"

# The ticks of an agent: for zorvi.exe its process (the loader becomes the program) and the
# prefix's wineserver.
agent_ticks() { # linux|windows
  if [[ $1 == linux ]]; then
    cpu_ticks "$LINUX_PID"
  else
    echo $(($(cpu_ticks "$WINDOWS_PID") + $(cpu_ticks "$WINESERVER_PID")))
  fi
}

# One speed test; sets LAST_OK, LAST_MBPS and LAST_CPG (agent CPU s per Gbit).
run_one() { # linux|windows direction
  local port=$linux_port out=$SCRATCH/page.json t0 t1 kbps bytes gbit rc=0
  [[ $1 == windows ]] && port=$windows_port
  LAST_OK=0
  t0=$(agent_ticks "$1")
  timeout "$RUN_LIMIT_S" "$PAGE" speed --agent "ws://127.0.0.1:$port" \
    --server "127.0.0.1:$http" --duration $((SECONDS_PER_RUN * 1000)) --sessions 1 \
    --direction "$2" --json --no-progress >"$out" 2>"$SCRATCH/page.err" || rc=$?
  t1=$(agent_ticks "$1")
  kbps=$(awk -F: '/"bandwidth_kbps"/ { gsub(/[ ,]/, "", $2); print $2; exit }' "$out")
  if ((rc != 0)) || [[ -z $kbps || $kbps == null ]]; then
    log "$1 $2 failed (exit $rc): $(head -c 300 "$SCRATCH/page.err")"
    return 0
  fi
  bytes=$(grep -o 'Total data = [0-9]*' "$out" | head -1 | grep -o '[0-9]*$' || true)
  if [[ -n $bytes ]]; then
    gbit=$(calc "print $bytes * 8 / 1e9")
  else
    gbit=$(calc "print $kbps * $SECONDS_PER_RUN / 1e6")
  fi
  LAST_OK=1 LAST_MBPS=$(calc "print $kbps / 1000")
  LAST_CPG=$(calc "print ($t1 - $t0) / $HZ / $gbit")
  log "  $1 $2: $(fmt "$LAST_MBPS" %.1f) Mbit/s, agent cpu $(calc "print ($t1 - $t0) / $HZ") s"
}

declare -A PAIR DROPPED
for d in download upload; do
  DROPPED[$d]=0
  for ((i = 1; i <= PAIRS; i++)); do
    log "$d: pair $i of $PAIRS"
    run_one linux "$d"
    ((LAST_OK)) || { DROPPED[$d]=$((DROPPED[$d] + 1)); continue; }
    lr=$LAST_MBPS lc=$LAST_CPG
    run_one windows "$d"
    ((LAST_OK)) || { DROPPED[$d]=$((DROPPED[$d] + 1)); continue; }
    # judge takes the first side as the one whose wins make "ahead": the Windows agent.
    PAIR[$d,rate]="${PAIR[$d,rate]:-} $LAST_MBPS:$lr"
    PAIR[$d,cpu]="${PAIR[$d,cpu]:-} $LAST_CPG:$lc"
  done
done

echo
echo "zorvi.exe under Wine against the Linux zorvi, loopback, one stream, $PAIRS pairs of ${SECONDS_PER_RUN} s runs"
echo "rate in Mbit/s (higher wins); agent CPU in s per Gbit moved (lower wins; zorvi.exe with its"
echo "wineserver); ratio = Windows / Linux; ahead / behind: the Windows / Linux agent wins 80 % of the pairs"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '| %-9s | %-7s | %9s | %9s | %6s | %11s | %11s | %9s | %-7s | %8s |\n' \
  direction measure windows linux ratio "ratio IQR" "ratio range" "wins w:l" verdict "left out"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' ----------- --------- ----------: ----------: \
  -------: ------------: ------------: ----------: --------- ---------:
for d in download upload; do
  for m in rate cpu; do
    higher=0 f=%.3f
    [[ $m == rate ]] && higher=1 f=%.1f
    # shellcheck disable=SC2086 # the pairs are words
    IFS='|' read -r wm lm mr iqr range wins verdict < <(judge "$higher" "$f" ${PAIR[$d,$m]:-})
    printf '| %-9s | %-7s | %9s | %9s | %6s | %11s | %11s | %9s | %-7s | %8s |\n' \
      "$d" "$m" "$wm" "$lm" "$mr" "$iqr" "$range" "$wins" "$verdict" "${DROPPED[$d]}"
  done
done
