#!/bin/bash
# The Linux agent reports to the collector over HTTPS, both inside a network
# namespace of this script's own (with a resolv.conf that names nothing
# reachable, so the probe fails fast and stays inside). The stored row must be
# the agent's payload byte for byte.
#   agent_e2e.sh COLLECTOR STORE_CHECK AGENT SERVER_URL
set -u
if [ "${NETCHECK_E2E_INSIDE:-}" != 1 ]; then
  exec env NETCHECK_E2E_INSIDE=1 unshare --net --mount -- bash "$0" "$@"
fi
collector=$1 check=$2 agent=$3 url=$4
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

hostport=${url#https://}
hostport=${hostport%%/*}
port=443
case $hostport in *:*) port=${hostport##*:} ;; esac

"$collector" --listen 127.0.0.1 --port "$port" --data-dir "$work/data" >"$work/out" 2>"$work/log" &
pid=$!
for _ in $(seq 100); do grep -q '^netcheck-collector listening' "$work/out" && break; sleep 0.1; done
grep -q '^netcheck-collector listening' "$work/out" || { echo "FAIL: the collector did not start"; cat "$work/out" "$work/log"; exit 1; }

printf 'E2E 测试学校 <&>\n' | SSL_CERT_FILE="$work/data/ca.pem" timeout 120 "$agent" >"$work/agent.out" 2>&1
fail=0
grep -q '^上报成功！感谢您的配合。$' "$work/agent.out" || { echo "FAIL: the agent did not report success"; cat "$work/agent.out"; fail=1; }

kill -TERM "$pid"; wait "$pid"; pid=
if ! "$check" "$work/data/reports.db" >"$work/stored"; then
  echo "FAIL: the stored body is not the agent's payload"; fail=1
fi
rows=$(wc -l <"$work/stored")
[ "$rows" -eq 1 ] || { echo "FAIL: $rows reports stored, expected 1"; cat "$work/stored"; fail=1; }
IFS=$'\t' read -r _ school public client <"$work/stored"
[ "$school" = "E2E 测试学校 <&>" ] || { echo "FAIL: school '$school'"; fail=1; }
# The agent asked /api/ip first, so it reports the address the collector saw.
[ -n "$public" ] && [ "$public" = "$client" ] || { echo "FAIL: public_ip '$public' vs client '$client'"; fail=1; }
[ "$fail" -eq 0 ] && echo "ok agent_e2e"
exit $fail
