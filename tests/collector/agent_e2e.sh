#!/bin/bash
# The Linux agent reports to the collector over HTTPS, both inside a network
# namespace of this script's own (with a resolv.conf that names nothing
# reachable, so the probe fails fast and stays inside). The stored row must be
# the agent's payload byte for byte.
#   agent_e2e.sh COLLECTOR STORE_CHECK AGENT SERVER_URL
set -u
source "$(dirname "$0")/../e2e/collector_lib.sh"
collector_own_netns --mount "$@"
collector=$1 check=$2 agent=$3 url=$4
collector_scratch
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

hostport=${url#https://}
hostport=${hostport%%/*}
port=443
case $hostport in *:*) port=${hostport##*:} ;; esac

collector_start "$collector" "$port" || exit 1
printf 'E2E 测试学校 <&>\n' | SSL_CERT_FILE="$work/data/ca.pem" timeout 120 "$agent" >"$work/agent.out" 2>&1
collector_check_report "$check" "$work/agent.out" "E2E 测试学校 <&>" || exit 1
echo "ok agent_e2e"
