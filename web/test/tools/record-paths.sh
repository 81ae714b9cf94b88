#!/usr/bin/env bash
# Records the fixtures that need a real path between the agent and the test server:
# route-hops.txt (both traces cross a router) and dhcp-offer.txt (a DHCP server on the agent's
# segment offers an address).
#
#   web/test/tools/record-paths.sh [BUILD_DIR]      (default build; needs root, dnsmasq)
#
# Three network namespaces of its own (named zwc<pid>c/r/s, deleted at the end):
#   client 10.77.41.2 (the agent, the recorder) - router 10.77.41.1 | 10.77.42.1 (dnsmasq on
#   the client side) - server 10.77.42.2 (plimsek-server).
# No packet leaves them: the DHCP broadcast stays on the client-router link.
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$(pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
[ "$(id -u)" = 0 ] || { echo "record-paths: needs root" >&2; exit 1; }
command -v dnsmasq >/dev/null || { echo "record-paths: needs dnsmasq (dnsmasq-base)" >&2; exit 1; }
zorvi="$build/src/host/zorvi"
server="$build/src/testserver/plimsek-server"
for f in "$zorvi" "$server"; do
  [ -x "$f" ] || { echo "record-paths: $f was not built" >&2; exit 1; }
done

c="zwc$$c"
r="zwc$$r"
s="zwc$$s"
scratch=$(mktemp -d /tmp/zorvi-paths-XXXXXX)
cleanup() {
  for ns in "$c" "$r" "$s"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  sleep 0.2
  for ns in "$c" "$r" "$s"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

for ns in "$c" "$r" "$s"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
done
ip link add c0 netns "$c" type veth peer name r0 netns "$r"
ip link add r1 netns "$r" type veth peer name s0 netns "$s"
ip -n "$c" addr add 10.77.41.2/24 dev c0
ip -n "$r" addr add 10.77.41.1/24 dev r0
ip -n "$r" addr add 10.77.42.1/24 dev r1
ip -n "$s" addr add 10.77.42.2/24 dev s0
for l in "$c c0" "$r r0" "$r r1" "$s s0"; do
  set -- $l
  ip -n "$1" link set "$2" up
done
ip -n "$c" route add default via 10.77.41.1
ip -n "$s" route add default via 10.77.42.1
ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$r" sysctl -qw net.ipv4.icmp_ratelimit=0

ip netns exec "$r" dnsmasq -k --conf-file=/dev/null --port=0 --no-resolv --no-hosts \
  --interface=r0 --bind-interfaces --dhcp-range=10.77.41.100,10.77.41.150,255.255.255.0,1h \
  --no-ping --dhcp-option=option:router,10.77.41.1 --dhcp-option=option:dns-server,10.77.41.1 \
  --dhcp-option=option:domain-name,test.lan --dhcp-leasefile="$scratch/leases" \
  --pid-file="$scratch/dnsmasq.pid" --log-facility="$scratch/dnsmasq.log" &
ip netns exec "$s" "$server" --address 10.77.42.2 --port 18080 --db "$scratch/reports.db" \
  --quiet >"$scratch/server.out" 2>&1 &
ZORVI_PROGRAM_DIR="$scratch" ZORVI_LOCK_FILE="$scratch/zorvi.lock" \
  ip netns exec "$c" "$zorvi" -p18100 >"$scratch/agent.out" 2>&1 &

wait_port() {  # namespace, address, port
  for _ in $(seq 1 200); do
    if ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "record-paths: nothing listens on $2:$3 in $1" >&2
  exit 1
}
wait_port "$s" 10.77.42.2 18080
wait_port "$c" 127.0.0.1 18100

out="$root/web/test/fixtures"
rec() {  # name, recorder arguments...
  local name=$1
  shift
  echo "== $name"
  ip netns exec "$c" node "$root/web/test/tools/record.mjs" --agent "ws://127.0.0.1:18100" \
    --out "$out/$name.txt" "$@"
}
to=10.77.42.2:18080
rec route-hops --test "testtype=route&testto=$to&pingsperhop=2&pingtimeout=500&nodetimeout=300&nullhop=2"
rec dhcp-offer --test "testtype=dhcp&testto=$to&options=1+3+6+15&retry=1&timeo=2"
