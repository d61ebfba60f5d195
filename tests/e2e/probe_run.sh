#!/bin/bash
# Runs the built program and checks the summary's probe line, with knotd on
# 127.0.0.1:53 serving the probe domain with the four known answers and with
# nothing listening there: first without any adapter, so the probe goes
# through the system resolver; then with an uplink whose DNS server (from
# resolv.conf) is 127.0.0.1, so the probe goes through our stub resolver to
# that outbound adapter's first DNS server.
# Everything happens in a network and mount namespace of its own, with its
# own resolv.conf bind-mounted, so no question leaves this run.
#   probe_run.sh NETCHECK_EXE PROBE_DOMAIN
set -u
exe=$1 domain=$2

if [ "${3:-}" != --inside ]; then
  if ! unshare --net --mount true 2>/dev/null; then
    echo "skipped: needs root for unshare --net --mount"
    exit 77
  fi
  exec unshare --net --mount -- bash "$0" "$exe" "$domain" --inside
fi

source "$(dirname "$0")/knot_lib.sh"
knot_scratch

ip link set lo up
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf || { echo "FAIL: cannot bind-mount resolv.conf"; exit 1; }

cat >"$work/probe.zone" <<ZONE
\$ORIGIN $domain.
\$TTL 60
@ SOA ns hostmaster 1 3600 600 86400 60
@ NS ns
ns A 127.0.0.1
@ A 112.0.0.139
@ A 218.0.0.189
@ A 221.0.0.130
@ A 166.111.0.61
ZONE
knot_config "$work" 53 "$domain" probe.zone

fail=0
probe_line() {  # the summary's probe line of one run
  printf '测试学校\n\n' | timeout 120 "$exe" 2>"$work/err" | grep -a '^DNS拨测多线域名'
}
expect_line() {  # expect_line NAME EXPECTED ACTUAL
  if [ "$3" = "$2" ]; then echo "ok $1"; else
    echo "FAIL $1"; echo "  expected: $2"; echo "  got:      $3"; cat "$work/err"; fail=1
  fi
}

# The four known answers, as the summary shows them.
answered="DNS拨测多线域名${domain}结果:  112.0.0.139 (移动), 166.111.0.61 (教育网), 218.0.0.189 (电信), 221.0.0.130 (联通)"
knot_start "$work" 53 "$domain" || exit 1

# The system resolver keeps the server's record order here: no address is
# reachable from this namespace, so its address sorting has nothing to go on.
expect_line "probe through knotd" \
  "$answered" \
  "$(probe_line)"

knot_stop
expect_line "probe without a DNS server" \
  "DNS拨测多线域名${domain}结果:  解析失败: lookup ${domain}: getaddrinfo: Temporary failure in name resolution" \
  "$(probe_line)"

# An uplink with a default route: the inventory now names it the outbound
# adapter, with resolv.conf's 127.0.0.1 as its DNS server. Its peer stays in
# this namespace, so nothing leaves.
[ -d /run/systemd ] && mount -t tmpfs tmpfs /run/systemd
ip link add up0 type veth peer name up0peer
ip addr add 192.0.2.10/24 dev up0
ip link set up0 up
ip link set up0peer up
ip route add default via 192.0.2.1 dev up0

knot_start "$work" 53 "$domain" || exit 1
expect_line "probe through the outbound adapter's DNS server" \
  "$answered" \
  "$(probe_line)"

knot_stop
line=$(probe_line)
case "$line" in
  "DNS拨测多线域名${domain}结果:  解析失败: lookup ${domain} on 127.0.0.1:53: "?*) echo "ok stub failure text: ${line#*结果:  }" ;;
  *) echo "FAIL stub failure text"; echo "  got: $line"; cat "$work/err"; fail=1 ;;
esac
exit $fail
