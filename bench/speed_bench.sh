#!/usr/bin/env bash
# The TCP speed test side by side with iperf3 (and, for several streams, iperf2), in one run;
# prints one table at the end.
#
#   bench/speed_bench.sh [build-dir]        (default build dir: <repo>/build-bench, Release)
#
# With the same duration and number of streams for every tool:
#   - on loopback: the rate the agent's speed test measures (zorvi-page --json, fixed sessions,
#     download and upload, the page's default buffers) against iperf3's (-P N; -R for the
#     download), their ratio (goal >= 1.0), and CPU seconds per gigabit moved: the agent against
#     the iperf3 client, plimsek-server against the iperf3 server, each role on its own (goal:
#     the agent's role no higher than iperf3's); rows of several streams also run the
#     multi-threaded iperf2 (Debian's `iperf`, -P N, -R for the download) and show its rate and
#     CPU beside;
#   - as root, on a routed path of three network namespaces whose middle hop is shaped with tbf
#     to 500 Mbit/s (towards the receiver): the same figures, where the rate is fixed by the
#     link and the CPU columns compare the agent with iperf3 in the same role;
#   - the agent's peak memory (VmHWM) after its four-session tests;
#   - a second table: the whole machine's CPU per gigabit (/proc/stat) for the agent with
#     plimsek-server against the iperf3 client with its server, which counts the path's kernel
#     work once, wherever the kernel ran it.
#
# CPU comes from /proc/<pid>/stat (utime + stime) of the long-running processes before and after
# each run (agent, plimsek-server, iperf3 and iperf2 servers) and from the shell's `time` for the
# clients. Gigabits are what moved: the agent's own count ("Total data" in its audit) and the
# iperf tools' received bytes. Each configuration runs ZORVI_BENCH_REPEATS times (the tools
# interleaved); the table shows medians. Other load on the machine shifts every figure: the
# load average is printed with the table.
# On the namespace path the kernel forwards the veth hops in softirq work that often runs in the
# context of the process whose send or receive set it off, so per-process CPU there includes a
# share of the path's own kernel work; the share grows with the number of wake-ups per byte.
# The agent's run sequence polls its test every 2 ms for the whole test, by design; the
# 'less poll' column takes out what that poll costs by itself here (bench/poll_cost, the same
# sleep rounds for the same time), to show the transfer's own cost beside the whole figure.
#
# Environment knobs (defaults in brackets):
#   ZORVI_BENCH_SECONDS [5]        duration of every run (zorvi-page --duration, iperf -t)
#   ZORVI_BENCH_REPEATS [3]        runs per configuration and tool
#   ZORVI_BENCH_SESSIONS ["1 4"]   stream counts
#   ZORVI_BENCH_SHAPED [1]         0 skips the namespace path
#   ZORVI_BENCH_SHAPED_MBIT [500]  its tbf rate
#   ZORVI_BENCH_BUFFERS [""]       the page's receive,send buffer sizes for the agent, e.g.
#                                  "4194304,4194304"; empty: none given, as a page's default
#                                  test, which leaves the buffers to the kernel as iperf3 does
#
# Traffic goes to 127.0.0.1 and to addresses inside namespaces made here (10.77.x / 10.88.x);
# every loop is bounded in count and time; everything started or created here is stopped and
# removed on exit, also on failure or interruption.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_NAME=speed_bench
# shellcheck source=speed_lib.sh
source "$ROOT/bench/speed_lib.sh"

# Every configuration of one path, REPEATS times, the tools interleaved.
measure_path() { # path-label
  local r n d
  for ((r = 1; r <= REPEATS; r++)); do
    for n in $SESSION_COUNTS; do
      for d in download upload; do
        log "$1 $d, $n stream(s), run $r of $REPEATS"
        run_agent "$1,$d,$n" "$d" "$n"
        run_iperf "$1,$d,$n" "$d" "$n"
        if ((n > 1)); then run_iperf2 "$1,$d,$n" "$d" "$n"; fi
      done
    done
  done
}

# ---------------------------------------------------------------------------------------------
# Loopback.
PATHS=(loopback)
start_peers "" "" 127.0.0.1 loopback
sleep 1
MEM_IDLE_RSS=$(vm_kib "$P_AGENT_PID" VmRSS)
MEM_IDLE_HWM=$(vm_kib "$P_AGENT_PID" VmHWM)
# The peak of a four-session test alone: a fresh agent runs one before anything else.
if [[ " $SESSION_COUNTS " == *" 4 "* ]]; then
  log "loopback: one four-session test (both directions) for the agent's peak memory"
  (in_ns "" timeout "$RUN_LIMIT_S" "$PAGE" speed --agent "$P_AGENT_URL" \
    --server "127.0.0.1:$P_HTTP" --duration $((SECONDS_PER_RUN * 1000)) --sessions 4 \
    "${BUFFER_ARGS[@]}" --json --no-progress) >/dev/null 2>&1 ||
    log "the four-session memory run failed"
  MEM_AFTER_4=$(vm_kib "$P_AGENT_PID" VmHWM)
fi
measure_path loopback
MEM_END_HWM=$(vm_kib "$P_AGENT_PID" VmHWM)
stop_peers

# ---------------------------------------------------------------------------------------------
# The shaped routed path (root only).
open_shaped_path
if [[ -z $SHAPED_WHY ]]; then
  PATHS+=("$SHAPED_LABEL")
  start_peers "$NS_C" "$NS_S" 10.88.1.2 "$SHAPED_LABEL"
  measure_path "$SHAPED_LABEL"
  stop_peers
else
  log "namespace path $SHAPED_WHY"
fi

# ---------------------------------------------------------------------------------------------
# The table.
med() { tr ' ' '\n' <<<"${R[$1]:-}" | awk 'NF' | median; }
# The rows of both tables, in order: path,direction,streams.
table_rows() {
  local p n d
  for p in "${PATHS[@]}"; do
    for n in $SESSION_COUNTS; do
      for d in download upload; do echo "$p,$d,$n"; done
    done
  done
}
verdict() { # ratio, goal, "higher" or "lower" is better
  [[ $1 == n/a ]] && { echo n/a; return; }
  echo "$1 $(calc "if (($3 == 1 && $1 >= $2) || ($3 == 0 && $1 <= $2)) print \"ok\"; else print \"MISS\"")"
}
echo
echo "TCP speed: the agent (zorvi-page --json, fixed sessions, buffers: ${BUFFERS:-page default}) against iperf3 and iperf2, ${SECONDS_PER_RUN} s runs, median of $REPEATS"
echo "build: $BUILD ($build_type); CPU in s per Gbit moved; 'client' = the agent / the iperf client,"
echo "'server' = plimsek-server / the iperf server; rate goal >= 1.0, CPU goal <= 1.0 (agent / iperf3, same role)"
echo "'less poll': the client ratio without the agent's 2 ms run-sequence poll, which by itself costs"
echo "$(fmt "$POLL_CPU_PER_S" %.4f) s of CPU per second of a test on this machine (bench/poll_cost)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[[ -n $SHAPED_WHY ]] && echo "namespace path $SHAPED_WHY"
echo
printf '| %-12s | %-8s | %2s | %10s | %11s | %11s | %11s | %11s | %12s | %13s | %12s | %11s | %12s | %13s | %12s | %13s | %13s |\n' \
  path direction n "agent Mb/s" "iperf3 Mb/s" "rate ratio" "iperf2 Mb/s" "vs iperf2" "agent client" \
  "iperf3 client" "client ratio" "less poll" "agent server" "iperf3 server" "server ratio" \
  "iperf2 client" "iperf2 server"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' -------------- ---------- ---- \
  -----------: ------------: ------------: ------------: ------------: -------------: \
  --------------: -------------: ------------: -------------: --------------: -------------: \
  --------------: --------------:
while IFS=, read -r p d n; do
  k="$p,$d,$n"
  am=$(med "$k,agent_mbps")
  im=$(med "$k,iperf_mbps")
  i2=$(med "$k,iperf2_mbps")
  ac=$(med "$k,agent_client_cpg")
  ic=$(med "$k,iperf_client_cpg")
  pc=$(med "$k,agent_poll_cpg")
  lp=n/a
  [[ $ac != n/a && $pc != n/a && $ic != n/a ]] && lp=$(ratio "$(calc "print $ac - $pc")" "$ic")
  as=$(med "$k,agent_server_cpg")
  is=$(med "$k,iperf_server_cpg")
  printf '| %-12s | %-8s | %2s | %10s | %11s | %11s | %11s | %11s | %12s | %13s | %12s | %11s | %12s | %13s | %12s | %13s | %13s |\n' \
    "$p" "$d" "$n" "$(fmt "$am" %.1f)" "$(fmt "$im" %.1f)" "$(verdict "$(ratio "$am" "$im")" 1.0 1)" \
    "$(fmt "$i2" %.1f)" "$(ratio "$am" "$i2")" "$(fmt "$ac" %.3f)" "$(fmt "$ic" %.3f)" \
    "$(verdict "$(ratio "$ac" "$ic")" 1.0 0)" "$lp" "$(fmt "$as" %.3f)" "$(fmt "$is" %.3f)" \
    "$(verdict "$(ratio "$as" "$is")" 1.0 0)" "$(fmt "$(med "$k,iperf2_client_cpg")" %.3f)" \
        "$(fmt "$(med "$k,iperf2_server_cpg")" %.3f)"
done < <(table_rows)
printf '| %-12s | %-8s | %2s | agent memory (MiB): VmRSS idle %s; VmHWM idle %s, after a 4-session test %s, at the end %s |\n' \
  loopback both 4 "$(kib_to_mib "${MEM_IDLE_RSS:-}")" "$(kib_to_mib "${MEM_IDLE_HWM:-}")" \
  "$(kib_to_mib "${MEM_AFTER_4:-}")" "$(kib_to_mib "${MEM_END_HWM:-}")"

echo
echo "The whole machine's CPU per Gbit moved (/proc/stat: both ends and the path's kernel work, wherever"
echo "the kernel ran it; other load on the machine counts too): the agent with plimsek-server against"
echo "the iperf3 client with its server"
echo
printf '| %-12s | %-8s | %2s | %13s | %14s | %11s |\n' path direction n "agent+server" "iperf3 pair" ratio
printf '|%s|%s|%s|%s|%s|%s|\n' -------------- ---------- ---- --------------: ---------------: ------------:
while IFS=, read -r p d n; do
  k="$p,$d,$n"
  am=$(med "$k,agent_machine_cpg")
  im=$(med "$k,iperf_machine_cpg")
  printf '| %-12s | %-8s | %2s | %13s | %14s | %11s |\n' "$p" "$d" "$n" "$(fmt "$am" %.3f)" \
    "$(fmt "$im" %.3f)" "$(verdict "$(ratio "$am" "$im")" 1.0 0)"
done < <(table_rows)
