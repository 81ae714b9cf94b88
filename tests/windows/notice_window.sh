#!/bin/bash
# The agent's windows on a desktop: zorvi.exe under Wine on a virtual X server of its own.
#
#   notice_window.sh ZORVI_EXE [SCREENSHOT_DIR]
#
# Started from the desktop (no "nogui"), the agent shows its notice, a 400 x 100 window titled
# "Zorvi" that hides itself after three seconds while the agent runs on (it answers a page's
# version query afterwards). A second copy started beside it says "Zorvi is already running" on
# standard error and in a message box that waits for the user; with "quiet" it says nothing
# and leaves at once. The notice and the box are saved as PNG files (default docs/screenshots/
# windows-notice.png and windows-already-running.png), cut from the X server's own framebuffer.
#
# No window manager runs, so Wine draws the windows' frames itself (its X11 driver's "Managed"
# set to N), with the caption buttons' font copied into the prefix. Exit 77 with the reason when
# Xvfb, xwininfo or Wine is missing. Traffic goes to 127.0.0.1 only; every wait is bounded;
# everything started is stopped on exit.
set -uo pipefail
exe=${1:?usage: notice_window.sh ZORVI_EXE [SCREENSHOT_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine_lib.sh
source "$here/wine_lib.sh"
shots=${2:-$here/../../docs/screenshots}

skip() { echo "notice_window: skipped: $*"; exit 77; }
command -v Xvfb >/dev/null || skip "no Xvfb (scripts/setup installs xvfb)"
command -v xwininfo >/dev/null || skip "no xwininfo (scripts/setup installs x11-utils)"
wine=$(find_wine)
[ -n "$wine" ] || skip "Wine is not installed (scripts/setup installs wine64)"
[ -f "$exe" ] || { echo "notice_window: $exe missing: run scripts/build-windows"; exit 1; }

scratch=$(mktemp -d /tmp/zorvi-notice-XXXXXX)
mkdir -p "$scratch/fb" "$scratch/agent"
pids=()
cleanup() {
  timeout 20 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
  stop_processes "${pids[@]}"
  [ -n "${ZORVI_WINE_KEEP:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
pass() { echo "PASS  $*"; }
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

# ----- the X server: its framebuffer is a window dump file (-fbdir) -----------------------------
Xvfb -displayfd 3 -screen 0 800x400x24 -fbdir "$scratch/fb" -nolisten tcp \
  3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || skip "Xvfb did not start ($(tail -1 "$scratch/xvfb.log"))"
DISPLAY=":$(tr -d '\n' <"$scratch/display")"
export DISPLAY

export WINEPREFIX="$scratch/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if ! timeout 180 "$wine" wineboot -i >"$scratch/wineboot.log" 2>&1; then
  skip "Wine cannot start here ($(tail -1 "$scratch/wineboot.log"))"
fi
timeout 60 "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
[ -f /usr/share/wine/fonts/marlett.ttf ] &&
  cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
timeout 30 "$(dirname "$wine")/wineserver" -w >/dev/null 2>&1 || true
cp "$exe" "$scratch/agent/zorvi.exe"

# Lines "ID WIDTHxHEIGHT+X+Y" of the top-level windows titled "Zorvi" that are on the screen.
shown_windows() {
  local id geometry
  xwininfo -root -tree 2>/dev/null | awk '$2 == "\"Zorvi\":" {print $1, $(NF-1)}' |
    while read -r id geometry; do
      xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$id $geometry"
    done
}
# The window dump of the screen, cut to a window's geometry, as a PNG.
save_window() {  # WIDTHxHEIGHT+X+Y out.png
  local w h x y
  IFS='x+' read -r w h x y <<<"$1"
  cp "$scratch/fb/Xvfb_screen0" "$scratch/screen.xwd" &&
    python3 "$here/xwd_to_png.py" "$scratch/screen.xwd" "$2" "$x" "$y" "$w" "$h"
}
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

port=""
for _ in $(seq 1 100); do
  p=$((20000 + RANDOM % 30000))
  port_free "$p" && port_free $((p + 2)) && { port=$p; break; }
done
[ -n "$port" ] || { echo "notice_window: no free port"; exit 1; }

# ----- the notice ------------------------------------------------------------------------------
(cd "$scratch/agent" && exec "$wine" "$scratch/agent/zorvi.exe" "-p$port") \
  >"$scratch/agent.out" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
notice=""
for _ in $(seq 1 600); do  # 60 s: a new prefix starts its first program slowly
  notice=$(shown_windows | awk '$2 ~ /^400x100\+/' | head -1)
  [ -n "$notice" ] && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$notice" ]; then
  sleep 0.3  # the text is painted after the window maps
  mkdir -p "$shots"
  if save_window "${notice#* }" "$shots/windows-notice.png"; then
    pass "the notice: a 400x100 window titled Zorvi ($shots/windows-notice.png)"
  else
    fail "the notice shows, but the screen could not be saved"
  fi
  hidden=0
  for _ in $(seq 1 150); do  # it hides after 3 s; 15 s is for a held-back machine
    shown_windows | grep -q "^${notice%% *} " || { hidden=1; break; }
    sleep 0.1
  done
  if [ $hidden = 1 ]; then pass "the notice hides itself"; else fail "the notice stays"; fi
else
  fail "no notice window: $(tr -d '\r' <"$scratch/agent.out" | tail -3)"
fi
if python3 "$here/page_ws.py" "$port" 30 "%%0101000999010200005.46" 99 \
     >"$scratch/version.out" 2>&1; then
  pass "the agent runs on behind its notice and answers the version query"
else
  fail "the agent does not answer: $(tail -2 "$scratch/version.out")"
fi

# ----- a second copy ---------------------------------------------------------------------------
(cd "$scratch/agent" && exec "$wine" "$scratch/agent/zorvi.exe" "-p$port") \
  >"$scratch/second.out" 2>"$scratch/second.err" &
second_pid=$!
pids+=("$second_pid")
box=""
for _ in $(seq 1 300); do
  box=$(shown_windows | awk '$2 !~ /^400x100\+/' | head -1)
  [ -n "$box" ] && break
  kill -0 "$second_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$box" ] && kill -0 "$second_pid" 2>/dev/null &&
   grep -q "Zorvi is already running" "$scratch/second.err"; then
  sleep 0.3
  save_window "${box#* }" "$shots/windows-already-running.png" ||
    fail "the box shows, but the screen could not be saved"
  pass "a second copy says Zorvi is already running, on standard error and in a box that waits ($shots/windows-already-running.png)"
else
  fail "a second copy: box '${box}', stderr '$(tr -d '\r' <"$scratch/second.err" | tail -2)'"
fi
kill "$second_pid" 2>/dev/null

timeout 60 "$wine" "$scratch/agent/zorvi.exe" "-p$port" quiet \
  >"$scratch/quiet.out" 2>"$scratch/quiet.err"
rc=$?
if [ $rc = 0 ] && ! grep -q "already running" "$scratch/quiet.err"; then
  pass "a second copy with quiet leaves at once and says nothing"
else
  fail "a second copy with quiet: exit $rc, '$(tr -d '\r' <"$scratch/quiet.err" | tail -2)'"
fi

echo "notice_window: $failures failed"
[ $failures = 0 ]
