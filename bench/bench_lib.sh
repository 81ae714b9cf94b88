# Helpers the benchmark scripts share: messages, the processes a script started, and figures.
# Source it after setting BENCH_NAME (the tag of the script's messages); it defines PIDS.

log() { printf '[%s] %s\n' "$BENCH_NAME" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Every process a script starts goes into PIDS, so that its clean-up can stop them all.
PIDS=()

# Asks every process in PIDS to end, and kills what is still there after 5 s.
stop_all_processes() {
  local pid i
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

forget_pid() {
  local keep=() pid
  for pid in "${PIDS[@]}"; do [[ $pid == "$1" ]] || keep+=("$pid"); done
  PIDS=("${keep[@]}")
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
vm_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratio() {
  if [[ -z ${1:-} || -z ${2:-} || $1 == n/a || $2 == n/a ]]; then echo "n/a"; return; fi
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'
}
fmt() { # value, printf format; "n/a" passes through
  if [[ -z ${1:-} || $1 == n/a ]]; then echo "n/a"; else awk -v v="$1" -v f="$2" 'BEGIN { printf f, v }'; fi
}
kib_to_mib() { [[ -n ${1:-} ]] && awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }' || echo n/a; }

# The shaped routed path (root only): namespaces <prefix>-c (client, 10.77.1.2), <prefix>-r
# (the router) and <prefix>-s (server, 10.88.1.2); the router's two links are shaped with tbf
# to MBIT Mbit/s, 5 ms of bucket and 50 ms of queue (as in tests/peers), the queue at least
# MIN_LIMIT bytes. Sets NS_C, NS_R and NS_S; every namespace goes into the caller's NAMESPACES,
# so that its clean-up removes it.
#   make_shaped_path PREFIX MBIT [MIN_LIMIT]
make_shaped_path() {
  local prefix=$1 mbit=$2 min_limit=${3:-0} ns dev rate burst limit
  NS_C=$prefix-c NS_R=$prefix-r NS_S=$prefix-s
  for ns in "$NS_C" "$NS_R" "$NS_S"; do
    ip netns add "$ns" || die "ip netns add $ns failed"
    NAMESPACES+=("$ns")
  done
  ip link add c0 netns "$NS_C" type veth peer name rc netns "$NS_R"
  ip link add s0 netns "$NS_S" type veth peer name rs netns "$NS_R"
  ip -n "$NS_C" addr add 10.77.1.2/24 dev c0
  ip -n "$NS_R" addr add 10.77.1.1/24 dev rc
  ip -n "$NS_R" addr add 10.88.1.1/24 dev rs
  ip -n "$NS_S" addr add 10.88.1.2/24 dev s0
  for ns in "$NS_C" "$NS_R" "$NS_S"; do ip -n "$ns" link set lo up; done
  ip -n "$NS_C" link set c0 up
  ip -n "$NS_R" link set rc up
  ip -n "$NS_R" link set rs up
  ip -n "$NS_S" link set s0 up
  ip -n "$NS_C" route add default via 10.77.1.1
  ip -n "$NS_S" route add default via 10.88.1.1
  ip netns exec "$NS_R" sysctl -qw net.ipv4.ip_forward=1
  rate=$((mbit * 1000000))
  burst=$((rate * 5 / 8000))
  ((burst >= 15140)) || burst=15140
  limit=$((rate * 50 / 8000))
  ((limit >= 4 * burst)) || limit=$((4 * burst))
  ((limit >= min_limit)) || limit=$min_limit
  for dev in rc rs; do
    ip netns exec "$NS_R" tc qdisc add dev "$dev" root tbf rate "${rate}bit" burst "$burst" \
      limit "$limit" || die "tc tbf failed on $dev"
  done
}

# One measure of one row of alternating pairs ("a:b" words, a the agent's side): both sides'
# medians, the median ratio a / b, its interquartile range and min..max, the wins and the
# verdict ("ahead" / "behind" when a / b wins at least 8 of 10 pairs, "level" otherwise), as
# table cells separated by "|".
judge() { # higher-wins(1|0) value-format pairs...
  local higher=$1 fmt=$2
  shift 2
  printf '%s\n' "$@" | awk -F: -v higher="$higher" -v fmt="$fmt" '
    function sorted_at(arr, n, q,    pos, lo) {
      # linear interpolation between the order statistics
      pos = 1 + (n - 1) * q; lo = int(pos)
      return lo >= n ? arr[n] : arr[lo] + (pos - lo) * (arr[lo + 1] - arr[lo])
    }
    function sort(arr, n,    i, j, v) {
      for (i = 2; i <= n; i++) { v = arr[i]; for (j = i - 1; j >= 1 && arr[j] > v; j--) arr[j + 1] = arr[j]; arr[j + 1] = v }
    }
    NF == 2 && $2 > 0 {
      n++; a[n] = $1; b[n] = $2; r[n] = $1 / $2
      if ((higher && $1 > $2) || (!higher && $1 < $2)) wa++
      else if ((higher && $1 < $2) || (!higher && $1 > $2)) wb++
    }
    END {
      if (n == 0) { print "n/a|n/a|n/a|n/a|n/a|n/a|n/a"; exit }
      sort(a, n); sort(b, n); sort(r, n)
      need = int((8 * n + 9) / 10)
      verdict = wa >= need ? "ahead" : (wb >= need ? "behind" : "level")
      printf fmt "|" fmt "|%.2f|%.2f..%.2f|%.2f..%.2f|%d:%d|%s\n", sorted_at(a, n, 0.5), \
        sorted_at(b, n, 0.5), sorted_at(r, n, 0.5), sorted_at(r, n, 0.25), sorted_at(r, n, 0.75), \
        r[1], r[n], wa, wb, verdict
    }'
}

# A number from a pretty-printed JSON object: the first "$2" after a line holding "$3" (or from
# the start). zorvi-page's and iperf3's keys used here are unique within their section.
json_number() { # file key [section]
  awk -v key="\"$2\"" -v section="${3:-}" '
    section == "" || index($0, "\"" section "\"") { inside = 1 }
    inside && index($0, key) {
      sub(/.*"[^"]*"[[:space:]]*:[[:space:]]*/, ""); sub(/[,}[:space:]].*/, ""); print; exit
    }' "$1"
}

# The gigabits a zorvi-page --json speed run moved: the engine's "Total data = N bytes" line
# when its output holds one, else the rate times the run's length.
page_gbit() { # page-json kbps seconds
  local bytes
  bytes=$(grep -o 'Total data = [0-9]*' "$1" | head -1 | grep -o '[0-9]*$' || true)
  if [[ -n $bytes ]]; then
    awk -v b="$bytes" 'BEGIN { print b * 8 / 1e9 }'
  else
    awk -v k="$2" -v s="$3" 'BEGIN { print k * s / 1e6 }'
  fi
}

# Runs a program, inside namespace $1 when it is not empty; replaces the calling (sub)shell, so
# that `in_ns … &` leaves the program's own pid in $!.
in_ns() {
  local ns=$1
  shift
  if [[ -n $ns ]]; then exec ip netns exec "$ns" "$@"; else exec "$@"; fi
}

# Removes the namespaces named, killing whatever still runs in them.
remove_namespaces() { # name...
  local ns p
  for ns in "$@"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}
