#!/usr/bin/env bash
# Records the client's fixtures (web/test/fixtures/*.txt) from a real agent and plimsek-server.
#
#   web/test/tools/record-all.sh [BUILD_DIR [NAME...]]   (default build, every fixture; root)
#
# NAMEs pick fixtures (speed, route, ...); the name "live" also runs live-check.mjs, which drives
# the same agent through the client library.
#
# Everything runs inside a network namespace of its own (unshare --net) holding only the
# loopback interface and a veth pair (both ends inside) with the default route: no packet of these tests
# (the DHCP broadcast, the route trace) can leave the machine. The agent and plimsek-server
# must have been built (targets zorvi and plimsek-server) in BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$(pwd)
build=${1:-build}
[ $# -gt 0 ] && shift
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if [ -z "${ZORVI_RECORD_IN_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "record-all: needs root (a network namespace of its own)" >&2; exit 1; }
  exec env ZORVI_RECORD_IN_NS=1 unshare --net -- "$0" "$build" "$@"
fi

zorvi="$build/src/host/zorvi"
server="$build/src/testserver/plimsek-server"
for f in "$zorvi" "$server"; do
  [ -x "$f" ] || { echo "record-all: $f was not built" >&2; exit 1; }
done
ip link set lo up
ip link add zrec0 type veth peer name zrec1
ip addr add 10.88.7.2/24 dev zrec0
ip link set zrec0 up
ip link set zrec1 up
ip route add default dev zrec0
sysctl -qw net.ipv4.ping_group_range="0 2147483647"

scratch=$(mktemp -d /tmp/zorvi-record-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "record-all: nothing listens on $1" >&2
  exit 1
}

# The namespace is ours alone: fixed ports cannot clash.
sp=18080
vp=18090
ap=18100
mkdir -p "$scratch/files/web"
printf 'Hello from the test server.\nSecond line, with & and = inside.\n' >"$scratch/files/web/hello.txt"
printf '\x00\x01\x02\x7f\x80\xfe\xffZorvi\n' >"$scratch/files/web/blob.bin"

"$server" --port "$sp" --download-port $((sp + 1)) --upload-port $((sp + 2)) \
  --voip-port "$vp" --voip-upload-port $((vp + 1)) --sip-port $((vp + 2)) \
  --capacity-port $((sp + 3)) --capacity-max-bandwidth 1250000 \
  --xfer 100000000000 --tcp-stats --db "$scratch/reports.db" --files "$scratch/files" --quiet \
  >"$scratch/server.out" 2>&1 &
pids+=($!)
wait_port "$sp"
ZORVI_PROGRAM_DIR="$scratch" ZORVI_LOCK_FILE="$scratch/zorvi.lock" "$zorvi" "-p$ap" \
  >"$scratch/agent.out" 2>&1 &
pids+=($!)
wait_port "$ap"

out="$root/web/test/fixtures"
mkdir -p "$out"
to="127.0.0.1:$sp"
only=("$@")
rec() {  # name, recorder arguments...
  local name=$1
  shift
  if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $name "* ]]; then return 0; fi
  echo "== $name"
  node "$root/web/test/tools/record.mjs" --agent "ws://127.0.0.1:$ap" \
    --out "$out/$name.txt" "$@"
}

rec version --version
rec speed --test "testtype=speed&testto=$to&testtime=2000"
rec efficiency --test "testtype=efficiency&testto=$to&testtime=2000"
rec capacity --test "testtype=capacity&testto=$to&udpmaxbandwidth=400&udpmaxubandwidth=400&confirmations=1"
rec voip --test "testtype=voip&testto=$to&simulationseconds=2&lines=1&siptests=RIBF&rttnumtests=3"
rec firewall --test "testtype=firewall&testto=$to&testports=20000/20002/tcp/2+1000/1000/tcp/1+20010/20011/udp/2&groupid=0"
rec route --test "testtype=route&testto=$to&pingsperhop=2&pingtimeout=500&nodetimeout=300"
rec dhcp --test "testtype=dhcp&testto=$to&options=1+3+6+15&retry=0&timeo=1"
rec unknown-type --test "testtype=teleport&testto=$to"
rec bad-param --test "testtype=speed&testto=$to&testtime=fast"
rec file-string --select "$to" --file "plimsek/web/hello.txt"
rec file-binary --select "$to" --file "plimsek/web/blob.bin"
rec file-failed --select "$to" --file "plimsek/web/missing.txt"
if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " == *" live "* ]]; then
  echo "== live check of the client library"
  node "$root/web/test/tools/live-check.mjs" --port "$ap" --server "$to"
fi
echo "== fixtures in $out"
