#!/usr/bin/env bash
# The VoIP test's upstream pacing side by side with irtt, in one run; prints one table.
#
#   bench/voip_bench.sh [build-dir]        (default build dir: <repo>/build-bench, Release)
#
# On loopback: the agent's upstream send-time error (actual send minus due time, the engine's
# own record) and the spread of plimsek-server's kernel arrival times behind the sender's grid,
# at 50, 500 and 1000 packets/s (bench/voip_bench.cpp); then irtt at 20 ms intervals with
# 172-byte packets for as long, and its send-timer error figure (its own mean, standard deviation and
# maximum; irtt gives no percentiles). Goal: mean ≤ 0.2 ms and p99 ≤ 1 ms, at or below
# irtt's. Other load on the machine shifts every figure; as root, a last line shows what the
# machine itself allows a real-time thread (cyclictest from rt-tests, when installed).
#
# Environment knobs (defaults in brackets):
#   ZORVI_BENCH_SECONDS [10]          length of every run
#   ZORVI_BENCH_RATES ["50,500,1000"] packets per second of the VoIP runs
#
# Traffic goes to 127.0.0.1 only; every process started here is stopped on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
SECONDS_PER_RUN=${ZORVI_BENCH_SECONDS:-10}
RATES=${ZORVI_BENCH_RATES:-50,500,1000}
IRTT_PORT=${ZORVI_BENCH_IRTT_PORT:-42112}

BENCH_NAME=voip_bench
# shellcheck source=bench_lib.sh
source "$ROOT/bench/bench_lib.sh"

[[ $SECONDS_PER_RUN =~ ^[0-9]+$ ]] && ((SECONDS_PER_RUN >= 1 && SECONDS_PER_RUN <= 600)) ||
  die "ZORVI_BENCH_SECONDS must be 1..600"
[[ $RATES =~ ^[0-9]+(,[0-9]+)*$ ]] || die "ZORVI_BENCH_RATES must be a comma list of numbers"
command -v irtt >/dev/null || die "irtt is not installed (apt-get install irtt)"

SCRATCH=$(mktemp -d /tmp/zorvi-voip-bench.XXXXXX)
cleanup() {
  stop_all_processes
  rm -rf "$SCRATCH"
}
trap cleanup EXIT INT TERM

if [[ ! -x $BUILD/bench/voip_bench ]]; then
  log "building voip_bench in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVI_BUILD_TESTS=OFF \
    >/dev/null
  cmake --build "$BUILD" -j 2 --target voip_bench >/dev/null
fi

log "irtt: ${SECONDS_PER_RUN} s at 20 ms, 172-byte packets"
irtt server -b "127.0.0.1:$IRTT_PORT" >"$SCRATCH/irtt-server.log" 2>&1 &
PIDS+=($!)
for ((i = 0; i < 50; i++)); do
  ss -Hlun "sport = :$IRTT_PORT" 2>/dev/null | grep -q . && break
  sleep 0.1
done
timeout $((SECONDS_PER_RUN + 30)) irtt client -i 20ms -l 172 -d "${SECONDS_PER_RUN}s" -Q \
  -o "$SCRATCH/irtt.json" "127.0.0.1:$IRTT_PORT" || die "irtt client failed"
[[ -s $SCRATCH/irtt.json ]] || die "irtt wrote no results"
# irtt may compress its output.
if gzip -t "$SCRATCH/irtt.json" 2>/dev/null; then
  mv "$SCRATCH/irtt.json" "$SCRATCH/irtt.json.gz" && gunzip "$SCRATCH/irtt.json.gz"
fi

log "zorvi: ${SECONDS_PER_RUN} s at $RATES packets/s"
rc=0
"$BUILD/bench/voip_bench" --seconds "$SECONDS_PER_RUN" --rates "$RATES" \
  --irtt "$SCRATCH/irtt.json" --interval-ms 20 || rc=$?

# What the machine itself allows: the wake-up latency of a real-time thread that does nothing
# but sleep 1 ms at a time (cyclictest, which counts a stall once and skips the cycles it
# missed, where the tables above count every late packet). A virtual machine whose host holds
# it back for tens of milliseconds puts every sender's p99 there, whatever it does.
if command -v cyclictest >/dev/null && [[ $(id -u) == 0 ]]; then
  log "cyclictest: ${SECONDS_PER_RUN} s at 1 ms, SCHED_FIFO 1"
  if timeout $((SECONDS_PER_RUN + 30)) cyclictest -m -p 1 -i 1000 -D "$SECONDS_PER_RUN" -q \
    -h 200000 --histfile="$SCRATCH/cyclictest.hist" >/dev/null 2>&1; then
    awk -v want="$((SECONDS_PER_RUN * 1000))" '
      /^# Max Latencies:/ { max = $4 + 0 }
      /^[0-9]/ { n += $2; sum += $1 * $2; count[$1 + 0] = $2 }
      END {
        if (n == 0) exit
        acc = 0
        for (us = 0; us <= 200000; us++) {
          acc += count[us]
          if (acc >= 0.99 * n) { p99 = us; break }
        }
        printf "machine  1 ms timer     %8d | %8.3f %8.3f %8.3f | (cyclictest: a real-time " \
               "thread'"'"'s own wake-up latency; %d of %d cycles lost to stalls)\n",
               n, sum / n / 1000, p99 / 1000, max / 1000, want - n, want
      }' "$SCRATCH/cyclictest.hist"
  else
    log "cyclictest failed; no machine line"
  fi
fi
exit "$rc"
