#!/usr/bin/env bash
# zorvi.exe under Wine, end to end: the Linux page client (zorvi-page) drives the Windows agent
# against the native plimsek-server on loopback, one test at a time: the ws and wss
# handshakes with the version exchange, speed, efficiency, capacity, VoIP, firewall and route
# (the agent's own trace through the ICMP echo service), each with its report stored; then the
# agent is stopped as Windows stops a program (taskkill) and must end; then the agent is
# installed as a service, driven through Wine's service manager and removed.
#
#   tests/windows/wine_e2e.sh LINUX_BUILD ZORVI_EXE
#
# Exit status 0 when every step passed, 1 on a failure, 77 (ctest's skip) with the reason on
# the last line when Wine cannot run here. ZORVI_WINE_AGENT_CMD replaces "wine ZORVI_EXE" (the
# Linux zorvi, say, to check this script itself); ZORVI_WINE_LIFECYCLE=0 leaves out the service's
# life cycle through Wine's service manager (install, sc query, sc stop, uninstall), which runs
# otherwise. The stop by taskkill needs a display.
#
# Traffic goes to 127.0.0.1 only; every wait is bounded; everything started is stopped on exit.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine_lib.sh
source "$here/wine_lib.sh"
linux_build=${1:?usage: wine_e2e.sh LINUX_BUILD ZORVI_EXE}
exe=${2:?usage: wine_e2e.sh LINUX_BUILD ZORVI_EXE}
server="$linux_build/src/testserver/plimsek-server"
page="$linux_build/src/page/cli/zorvi-page"
for f in "$server" "$page"; do
  [ -x "$f" ] || { echo "wine_e2e: $f missing: build the Linux programs first"; exit 1; }
done

scratch=$(mktemp -d /tmp/zorvi-wine-e2e-XXXXXX)
mkdir -p "$scratch/files" "$scratch/agent"
pids=()
cleanup() {
  stop_processes "${pids[@]}"
  if [ -n "${WINEPREFIX:-}" ] && [ -z "${ZORVI_WINE_AGENT_CMD:-}" ]; then
    timeout 20 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
  fi
  [ -n "${ZORVI_WINE_KEEP:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
pass() { echo "PASS  $*"; }
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }
skip() { echo "$*"; exit 77; }

# ----- Wine ------------------------------------------------------------------------------------
if [ -n "${ZORVI_WINE_AGENT_CMD:-}" ]; then
  read -r -a agent_cmd <<<"$ZORVI_WINE_AGENT_CMD"
else
  [ -f "$exe" ] || { echo "wine_e2e: $exe missing: run scripts/build-windows"; exit 1; }
  wine=$(find_wine)
  [ -n "$wine" ] || skip "skipped: Wine is not installed (scripts/setup installs wine64)"
  export WINEPREFIX="$scratch/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A new prefix takes some seconds to make; a Wine that cannot start says so here.
  if ! timeout 180 "$wine" wineboot -i >"$scratch/wineboot.log" 2>&1; then
    skip "skipped: Wine cannot start here ($(tail -1 "$scratch/wineboot.log"))"
  fi
  # The new prefix's first session winds down for some seconds after wineboot returns, and a
  # program started meanwhile may be ended with it (exit 0, no message).
  timeout 60 "$(dirname "$wine")/wineserver" --wait >/dev/null 2>&1 || true
  # Files beside the executable: the agent's log and configuration go where zorvi.exe is.
  cp "$exe" "$scratch/agent/zorvi.exe"
  agent_cmd=("$wine" "$scratch/agent/zorvi.exe")
fi

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_ports() {  # n: a base port with n free ports above it
  local b i ok
  for _ in $(seq 1 100); do
    b=$((20000 + RANDOM % 30000)); ok=1
    for ((i = 0; i < $1; i++)); do port_free $((b + i)) || { ok=0; break; }; done
    [ $ok = 1 ] && { echo "$b"; return; }
  done
  return 1
}
wait_port() {  # port pid seconds
  for _ in $(seq 1 $(($3 * 20))); do
    port_free "$1" || return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

printf 'hello world!' >"$scratch/files/a.txt"

# ----- the server ------------------------------------------------------------------------------
sp=$(pick_ports 5) && vp=$(pick_ports 3) || { echo "wine_e2e: no free ports"; exit 1; }
"$server" --port "$sp" --download-port $((sp + 1)) --upload-port $((sp + 2)) \
  --voip-port "$vp" --voip-upload-port $((vp + 1)) --sip-port $((vp + 2)) \
  --xfer 100000000000 --tcp-stats --db "$scratch/reports.db" --quiet \
  --capacity-port $((sp + 3)) --capacity-max-bandwidth 1250000 \
  --admin-address "127.0.0.1:$((sp + 4))" --files "$scratch/files" \
  >"$scratch/server.out" 2>"$scratch/server.err" &
server_pid=$!
pids+=("$server_pid")
wait_port "$sp" "$server_pid" 10 || { cat "$scratch/server.err"; echo "wine_e2e: plimsek-server did not start"; exit 1; }

# ----- the agent -------------------------------------------------------------------------------
ap=$(pick_ports 3) || { echo "wine_e2e: no free ports"; exit 1; }
(cd "$scratch/agent" || exit 1
 ZORVI_PROGRAM_DIR="$scratch/agent" ZORVI_LOCK_FILE="$scratch/zorvi.lock" \
   exec "${agent_cmd[@]}" "-p$ap") >"$scratch/agent.out" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
if wait_port "$ap" "$agent_pid" 60 && wait_port $((ap + 2)) "$agent_pid" 30; then
  pass "the agent listens on ws://127.0.0.1:$ap and wss://127.0.0.1:$((ap + 2))"
else
  cat "$scratch/agent.out"
  fail "the agent did not start listening"; exit 1
fi

# The version query and a file through the agent, as a page sends them (type 99; type 10
# naming the file server, then type 11 for the file).
if python3 "$here/page_ws.py" "$ap" 20 "%%0101000999010200005.46" 99 >"$scratch/version.out"; then
  pass "version query over ws"
else
  fail "version query over ws: $(tail -3 "$scratch/version.out")"
fi
if python3 "$here/page_ws.py" "$ap" 30 "&eof=yes&data=hello world!" \
  "10:*:dh=127.0.0.1:$sp" "11:f:a.txt" >"$scratch/file.out"; then
  pass "file transfer"
else
  fail "file transfer: $(tail -3 "$scratch/file.out")"
fi

ws="ws://127.0.0.1:$ap" wss="wss://127.0.0.1:$((ap + 2))" srv="127.0.0.1:$sp"
# One test through zorvi-page: its exit status and, from its JSON, each named check.
run_page() {  # name, python expression over j (the JSON), zorvi-page args...
  local name=$1 check=$2; shift 2
  local out="$scratch/$name.json" rc=0
  timeout 240 "$page" "$@" --json --no-progress >"$out" 2>"$scratch/$name.err" || rc=$?
  if [ $rc != 0 ]; then
    fail "$name: zorvi-page exit $rc: $(head -c 400 "$scratch/$name.err") $(head -c 400 "$out")"
    return
  fi
  if python3 - "$out" "$check" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
ok = eval("(" + sys.argv[2] + ")", {"j": j})
if not ok:
    print(json.dumps(j)[:1500])
sys.exit(0 if ok else 1)
PY
  then pass "$name"; else fail "$name: $check"; fi
}

measured='j["ok"] and j["report"]["id"] > 0 and all(d["bandwidth_kbps"] > 0 for d in j["directions"])'
run_page speed_ws "$measured and len(j['directions']) == 2" \
  speed --agent "$ws" --server "$srv" --duration 3000
run_page speed_wss "$measured" \
  speed --agent "$wss" --server "$srv" --duration 2000 --direction download
run_page efficiency "$measured" \
  efficiency --agent "$ws" --server "$srv" --duration 3000
run_page capacity 'j["ok"] and j["report"]["id"] > 0 and len(j["directions"]) == 2 and
                   all(d["capacity_kbps"] > 5000 for d in j["directions"])' \
  capacity --agent "$ws" --server "$srv"
run_page voip 'j["ok"] and j["report"]["id"] > 0' \
  voip --agent "$ws" --server "$srv" --lines 1 --duration 5 --sip RIB --sip-transport udp
fp=$(pick_ports 2) || fp=$((sp + 10))
run_page firewall 'j["ok"] and j["report"]["id"] > 0' \
  firewall --agent "$ws" --server "$srv" --tcp "$fp" --udp $((fp + 1)) --attempts 1
# The server's trace back, then the agent's own trace to the server (the ICMP echo service).
run_page route 'j["ok"] and [p["direction"] for p in j["phases"]] == ["from", "to"] and
                all(p["complete"] and p["report_id"] > 0 for p in j["phases"]) and
                j["phases"][1]["hops"][-1]["address"] == "127.0.0.1"' \
  route --agent "$ws" --server "$srv"

# ----- stop ------------------------------------------------------------------------------------
# A close message reaches a program only through a window, and Wine makes windows only with a
# display: without one (run this under xvfb-run) the stop step is skipped.
if [ -z "${ZORVI_WINE_AGENT_CMD:-}" ] && [ -z "${DISPLAY:-}" ]; then
  echo "SKIP  the stop by taskkill: no display for Wine's windows (run under xvfb-run)"
  kill -TERM "$agent_pid" 2>/dev/null
else
# As Windows stops a program: taskkill (a close request, not /F) under Wine, SIGTERM for a
# Linux agent. It must end by itself.
if [ -n "${ZORVI_WINE_AGENT_CMD:-}" ]; then
  kill -TERM "$agent_pid"
else
  timeout 30 "$wine" taskkill /IM zorvi.exe >"$scratch/taskkill.out" 2>&1 || true
fi
ended=0
for _ in $(seq 1 300); do
  kill -0 "$agent_pid" 2>/dev/null || { ended=1; break; }
  sleep 0.1
done
if [ $ended = 1 ]; then
  pass "the agent stopped when asked"
else
  fail "the agent did not stop within 30 s of the stop request ($(cat "$scratch/taskkill.out" 2>/dev/null))"
fi
fi

# ----- the service, through Wine's service manager ---------------------------------------------
# As an administrator would: installed with the agent's own install word (which starts it),
# queried with sc until RUNNING, asked for the version on its port, refused a second install,
# stopped with sc until STOPPED, removed with the agent's uninstall word (sc: 1060, no such
# service), and a second uninstall told that there is none. Every state sc shows is printed.
# ZORVI_WINE_LIFECYCLE=0 leaves it out.
#
# Wine ends a session (services.exe and every service with it) once the last program of the
# prefix that is not a system process has ended, and a service is a system process there, as
# services.exe is; Debian's wineserver wrapper ends it at once (-p0). Run command by command,
# each wine command would boot the machine anew (services.exe starting the service again, as it
# starts automatically) and shut it down when the command ends: sc saw RUNNING, no such service
# or a failed start (1055: the new session's services.exe was still starting its automatic
# services), depending on which session it met. An install while a session is ending (right
# after the prefix was made, say) fails with 1053: the service's process never reaches the
# manager. The block therefore runs in one session that stays up, as a Windows machine does: the
# earlier session ends first (its agent stopped), a persistent wineserver (-p) starts the next
# one, and -k ends it.
if [ -z "${ZORVI_WINE_AGENT_CMD:-}" ] && [ "${ZORVI_WINE_LIFECYCLE:-1}" != 0 ]; then
  wineserver="$(dirname "$wine")/wineserver"
  svc="Halvorn Zorvinex (Zorvi)"
  # Wine's sc says "failed to open service 1060" on its error channel only. Output goes through
  # a file, never a pipe: the programs a session starts (services.exe, the service) inherit the
  # handles of the program that started them and would hold a pipe open for good.
  wsc() {
    WINEDEBUG=-all,err+sc timeout 30 "$wine" sc "$@" >"$scratch/sc.out" 2>&1 </dev/null
    tr -d '\r' <"$scratch/sc.out"
  }
  sc_state() {  # the state sc query shows, NONE for 1060, ? for anything else
    local out
    out=$(wsc query "$svc")
    case "$out" in
      *STATE*) awk '/STATE/ {print $4; exit}' <<<"$out" ;;
      *1060*) echo NONE ;;
      *) echo "?" ;;
    esac
  }
  seen=""
  await_state() {  # state seconds: true once sc shows it; the states on the way go to $seen
    local state last="" until=$((SECONDS + $2))
    seen=""
    while [ $SECONDS -lt $until ]; do
      state=$(sc_state)
      [ "$state" != "$last" ] && { seen="$seen${seen:+ -> }$state"; last=$state; }
      [ "$state" = "$1" ] && return 0
      sleep 0.2
    done
    return 1
  }
  maintenance() {  # output file, words...: zorvi.exe run as an administrator runs it; its status
    local out=$1 rc=0; shift
    (cd "$scratch/agent" && timeout 120 "$wine" "$scratch/agent/zorvi.exe" "$@") \
      >"$out.raw" 2>&1 </dev/null || rc=$?
    tr -d '\r' <"$out.raw" >"$out"
    return $rc
  }
  svc_log() { tr -d '\r' <"$scratch/agent/log.txt" 2>/dev/null | tail -5 | tr '\n' '|'; }

  lifecycle_start=$SECONDS
  # The earlier session ends: its agent first (stopped above), then Wine's own programs.
  for _ in $(seq 1 300); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  if ! timeout 60 "$wineserver" --wait; then
    echo "note: the earlier Wine session did not end within 60 s; ended by force"
    timeout 20 "$wineserver" -k >/dev/null 2>&1
  fi
  "$wineserver" -p || fail "the persistent wineserver did not start"
  # Its first program boots the session (services.exe and the services that start with it).
  timeout 120 "$wine" wineboot >"$scratch/boot.out" 2>&1 </dev/null ||
    fail "the Wine session did not boot: $(tail -2 "$scratch/boot.out")"

  state=$(sc_state)
  if [ "$state" = NONE ]; then
    pass "before the install (sc query: 1060, no such service)"
  else
    fail "before the install, sc query shows $state"
  fi
  svp=$(pick_ports 3) || svp=$((ap + 10))
  rc=0; maintenance "$scratch/install.out" install "-p$svp" || rc=$?
  if [ $rc = 0 ] && grep -qx "$svc service installed OK" "$scratch/install.out" &&
     ! grep -q "did not start" "$scratch/install.out"; then
    pass "zorvi.exe install: $svc service installed OK"
  else
    fail "zorvi.exe install: exit $rc: $(tail -3 "$scratch/install.out" | tr '\n' '|')"
  fi
  if await_state RUNNING 60; then
    pass "service running (sc query: $seen)"
  else
    fail "service not running after install (sc query: $seen): $(wsc query "$svc" | tail -5 | tr '\n' '|') log: $(svc_log)"
  fi
  if python3 "$here/page_ws.py" "$svp" 30 "%%0101000999010200005.46" 99 >"$scratch/svc-version.out" 2>&1; then
    pass "the service answers the version query on ws://127.0.0.1:$svp"
  else
    fail "the service does not answer on $svp: $(tail -2 "$scratch/svc-version.out")"
  fi
  rc=0; maintenance "$scratch/reinstall.out" install "-p$svp" || rc=$?
  state=$(sc_state)
  if [ $rc = 1 ] && grep -qx "This service is aleady installed" "$scratch/reinstall.out" &&
     [ "$state" = RUNNING ]; then
    pass "a second install: This service is aleady installed (exit 1; sc query: RUNNING)"
  else
    fail "a second install: exit $rc: $(tr '\n' '|' <"$scratch/reinstall.out"); sc query: $state"
  fi
  wsc stop "$svc" >"$scratch/sc-stop.out"
  stop_state=$(awk '/STATE/ {print $4; exit}' "$scratch/sc-stop.out")
  if await_state STOPPED 30; then
    pass "service stopped through sc (sc stop: ${stop_state:-?}; sc query: $seen)"
  else
    fail "service did not stop (sc query: $seen): $(tail -3 "$scratch/sc-stop.out" | tr '\n' '|') log: $(svc_log)"
  fi
  rc=0; maintenance "$scratch/uninstall.out" uninstall || rc=$?
  if [ $rc = 0 ] && grep -qx "Uninstall service: service deleted" "$scratch/uninstall.out"; then
    pass "zorvi.exe uninstall: Uninstall service: service deleted"
  else
    fail "zorvi.exe uninstall: exit $rc: $(tr '\n' '|' <"$scratch/uninstall.out")"
  fi
  state=$(sc_state)
  if [ "$state" = NONE ]; then
    pass "service removed (sc query: 1060, no such service)"
  else
    fail "service still there after uninstall (sc query: $state)"
  fi
  rc=0; maintenance "$scratch/uninstall2.out" uninstall || rc=$?
  if [ $rc = 1 ] && grep -qx "Uninstall service: $svc service not found" "$scratch/uninstall2.out"; then
    pass "a second uninstall: Uninstall service: $svc service not found (exit 1)"
  else
    fail "a second uninstall: exit $rc: $(tr '\n' '|' <"$scratch/uninstall2.out")"
  fi
  echo "the service's life cycle took $((SECONDS - lifecycle_start)) s"
  timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
fi

echo "agent log (beside zorvi.exe; the service's, when its life cycle ran):"; sed -n '1,15p' "$scratch/agent/log.txt" 2>/dev/null | sed 's/^/   /'
exit $((failures > 0))
