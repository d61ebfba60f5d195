#!/bin/bash
# The Linux inventory inside a network and mount namespace of its own: an
# uplink up0 (a veth pair whose peer stays here) with 192.0.2.10/24 and the
# default route via 192.0.2.1, the peer with 198.51.100.1/24, a resolv.conf
# naming 192.0.2.53 and 192.0.2.54 bind-mounted over the system's, and the
# host's systemd run folder hidden. Nothing can leave: the only uplink ends
# in this namespace.
#   inventory_namespace_linux.sh AGENT_TESTS NETCHECK
set -u
if [ "${1:-}" != --inside ]; then exec unshare --net --mount -- bash "$0" --inside "$@"; fi
shift
agent_tests=$1 netcheck=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

set -e
ip link set lo up
ip link add up0 type veth peer name up0peer
ip addr add 192.0.2.10/24 dev up0
ip addr add 198.51.100.1/24 dev up0peer
ip link set up0 up
ip link set up0peer up
ip route add default via 192.0.2.1 dev up0
# A host with systemd-resolved would otherwise answer for these links.
[ -d /run/systemd ] && mount -t tmpfs tmpfs /run/systemd
printf '# test namespace\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n' >"$work/resolv.conf"
target=$(realpath -m /etc/resolv.conf)
mkdir -p "$(dirname "$target")" && touch "$target"
mount --bind "$work/resolv.conf" "$target"
set +e

NETCHECK_TEST_NETNS=uplink "$agent_tests" --gtest_filter='NativeNamespace.*' --gtest_brief=1 || fail=1

# The whole program: its summary lists the uplink with its address and DNS
# servers, names it as the outbound adapter, and shows the peer without DNS.
printf '网络中心\n' >"$work/input"
"$netcheck" <"$work/input" >"$work/out" 2>"$work/err"
status=$?
out=$(cat "$work/out")
expect() {
  case "$out" in *"$1"*) ;; *) echo "FAIL: summary lacks: $1"; fail=1 ;; esac
}
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; cat "$work/err"; fail=1; }
expect $'本地配置 IP:      up0 (192.0.2.10)\n'
expect $'DNS配置信息:\n'
expect $'  > up0\n    IP:  192.0.2.10\n    DNS: 192.0.2.53, 192.0.2.54\n'
expect $'  > up0peer\n    IP:  198.51.100.1\n    DNS: \n'
# The outbound address follows the routes as they are at each call.
ip route add 8.8.8.8/32 via 198.51.100.2 dev up0peer &&
  NETCHECK_TEST_NETNS=hostroute "$agent_tests" --gtest_filter='NativeNamespaceRoutes.OutboundAddressFollowsTheRouteTo8888' --gtest_brief=1 || fail=1
ip route del 8.8.8.8/32 && ip route del default &&
  NETCHECK_TEST_NETNS=noroute "$agent_tests" --gtest_filter='NativeNamespaceRoutes.NoRouteGivesNoOutboundAddress' --gtest_brief=1 || fail=1

[ "$fail" -eq 0 ] && echo "ok: inventory in the test namespace" || { echo "--- netcheck output"; cat "$work/out"; }
exit $fail
