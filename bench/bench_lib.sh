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
