#!/usr/bin/env bash
# The agent's TCP speed test against iperf3 in alternating pairs, so that the machine's noise
# (other builds on the same two cores) cannot decide the comparison: each row runs the agent,
# then iperf3, then the agent again ..., and judges the pairs one by one.
#
#   bench/speed_pairs.sh [build-dir]        (default build dir: <repo>/build-bench, Release)
#
# Rows: loopback download and upload with 1 and 4 streams; as root, the shaped namespace path
# (tbf, 500 Mbit/s towards the receiver) download and upload with 1 stream. Per row and measure
# (rate: higher wins; CPU seconds per gigabit of the client role, the agent against the iperf3
# client, and of the server role, plimsek-server against the iperf3 server: lower wins) it
# prints both sides' medians, the median of the pairs' ratios (agent / iperf3), their spread
# (interquartile range and min..max) and how many pairs each side won. A row is "ahead" when
# the agent wins at least 8 of 10 pairs (80 % of the pairs that completed), "behind" when
# iperf3 does, "level" otherwise. A pair where either run failed is left out and counted.
#
# Knobs (besides speed_bench.sh's ZORVI_BENCH_BUFFERS and ZORVI_BENCH_SHAPED_MBIT):
#   ZORVI_BENCH_PAIRS [10]              pairs per row
#   ZORVI_BENCH_SECONDS [3]             duration of every run
#   ZORVI_BENCH_SESSIONS ["1 4"]        loopback stream counts
#   ZORVI_BENCH_SHAPED_SESSIONS ["1"]   stream counts on the shaped path
#   ZORVI_BENCH_SHAPED [1]              0 skips the shaped path
#   ZORVI_BENCH_LOOPBACK [1]            0 skips loopback
#   ZORVI_BENCH_DIRECTIONS ["download upload"]
#
# Traffic goes to 127.0.0.1 and to addresses inside namespaces made here (10.77.x / 10.88.x);
# every loop is bounded in count and time; everything started or created here is stopped and
# removed on exit, also on failure or interruption.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_NAME=speed_pairs
SPEED_DEFAULT_SECONDS=3
# shellcheck source=speed_lib.sh
source "$ROOT/bench/speed_lib.sh"

PAIRS=${ZORVI_BENCH_PAIRS:-10}
SHAPED_SESSIONS=${ZORVI_BENCH_SHAPED_SESSIONS:-1}
LOOPBACK=${ZORVI_BENCH_LOOPBACK:-1}
DIRECTIONS=${ZORVI_BENCH_DIRECTIONS:-"download upload"}
in_range "$PAIRS" 1 50 || die "ZORVI_BENCH_PAIRS must be 1..50"
for n in $SHAPED_SESSIONS; do
  in_range "$n" 1 64 || die "ZORVI_BENCH_SHAPED_SESSIONS: $n is not 1..64"
done
for d in $DIRECTIONS; do
  [[ $d == download || $d == upload ]] || die "ZORVI_BENCH_DIRECTIONS: $d is not download or upload"
done

ROWS=()                # path,direction,streams in the order run
declare -A PAIR        # PAIR[<row>,<measure>] = "agent:iperf3 agent:iperf3 ..."
declare -A DROPPED     # pairs left out of a row

# One row: PAIRS alternating pairs, the agent first in each.
measure_row() { # path direction streams
  local row="$1,$2,$3" i ar ac as
  ROWS+=("$row")
  DROPPED[$row]=0
  for ((i = 1; i <= PAIRS; i++)); do
    log "$1 $2 x$3: pair $i of $PAIRS"
    run_agent "$row" "$2" "$3"
    if ((LAST_OK != 1)); then
      DROPPED[$row]=$((DROPPED[$row] + 1))
      continue
    fi
    ar=$LAST_MBPS ac=$LAST_CLIENT_CPG as=$LAST_SERVER_CPG
    run_iperf "$row" "$2" "$3"
    if ((LAST_OK != 1)); then
      DROPPED[$row]=$((DROPPED[$row] + 1))
      continue
    fi
    PAIR[$row,rate]="${PAIR[$row,rate]:-} $ar:$LAST_MBPS"
    PAIR[$row,client]="${PAIR[$row,client]:-} $ac:$LAST_CLIENT_CPG"
    PAIR[$row,server]="${PAIR[$row,server]:-} $as:$LAST_SERVER_CPG"
  done
}

if [[ $LOOPBACK == 1 ]]; then
  start_peers "" "" 127.0.0.1 loopback
  for n in $SESSION_COUNTS; do
    for d in $DIRECTIONS; do measure_row loopback "$d" "$n"; done
  done
  stop_peers
fi

open_shaped_path
if [[ -z $SHAPED_WHY ]]; then
  start_peers "$NS_C" "$NS_S" 10.88.1.2 "$SHAPED_LABEL"
  for n in $SHAPED_SESSIONS; do
    for d in $DIRECTIONS; do measure_row "$SHAPED_LABEL" "$d" "$n"; done
  done
  stop_peers
else
  log "namespace path $SHAPED_WHY"
fi

echo
echo "TCP speed in alternating pairs: the agent (zorvi-page --json, buffers: ${BUFFERS:-page default}) then iperf3,"
echo "$PAIRS pairs per row, ${SECONDS_PER_RUN} s runs; build: $BUILD ($build_type)"
echo "rate in Mbit/s (higher wins); client / server CPU in s per Gbit moved (lower wins): the agent"
echo "against the iperf3 client, plimsek-server against the iperf3 server; ratio = agent / iperf3;"
echo "ahead / behind: the agent / iperf3 wins at least 80 % of the pairs; level otherwise"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[[ -n $SHAPED_WHY ]] && echo "namespace path $SHAPED_WHY"
echo
printf '| %-12s | %-8s | %2s | %-7s | %9s | %9s | %6s | %11s | %11s | %11s | %-7s | %5s |\n' \
  path direction n measure agent iperf3 ratio "ratio IQR" "ratio range" "wins a:i" verdict "left out"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' -------------- ---------- ---- --------- \
  ----------: ----------: -------: ------------: ------------: ------------: --------- ---------:
for row in "${ROWS[@]}"; do
  IFS=, read -r p d n <<<"$row"
  for m in rate client server; do
    higher=0 f=%.3f
    [[ $m == rate ]] && higher=1 f=%.1f
    # shellcheck disable=SC2086 # the pairs are words
    IFS='|' read -r am im mr iqr range wins verdict < <(judge "$higher" "$f" ${PAIR[$row,$m]:-})
    printf '| %-12s | %-8s | %2s | %-7s | %9s | %9s | %6s | %11s | %11s | %11s | %-7s | %9s |\n' \
      "$p" "$d" "$n" "$m" "$am" "$im" "$mr" "$iqr" "$range" "$wins" "$verdict" "${DROPPED[$row]}"
  done
done
