# shellcheck shell=bash
# What the Wine test scripts share; sourced, after `set -uo pipefail`.

# The Wine loader, or nothing: Debian's wine64 keeps it out of PATH.
find_wine() {
  local wine
  wine=$(command -v wine64 || command -v wine || true)
  [ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; }
  echo "$wine"
}

# Asks each process to end, and kills what is still there after 5 s.
stop_processes() {  # pid...
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
