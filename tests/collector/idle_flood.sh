#!/bin/bash
# Ten thousand idle connections (as many as the default cap) held open
# against the real collector: a report and an address request from another
# client are still answered, and the collector's count of connections never
# locks that client out.
#   idle_flood.sh COLLECTOR
set -u
collector=$1
source "$(dirname "$0")/../e2e/collector_lib.sh"
collector_scratch
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
count=10000
[ "$(ulimit -n)" -gt $((count + 100)) ] || count=$(( $(ulimit -n) - 100 ))

# Every client here is 127.0.0.1: without a limit per address the flood
# meets the global cap.
collector_listen "$collector" "$work/out" /dev/null \
  --plain-http --listen 127.0.0.1 --port 0 --data-dir "$work/data" --max-per-address 0 || exit 1

opened=0
for _ in $(seq "$count"); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || break
  opened=$((opened + 1))
done
echo "holding $opened idle connections"

body='{"school":"idle flood","local_ip":"","public_ip":"","configured_dns":"","interfaces_info":"","routes":"","outbound_if":"","c4_result":""}'
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Content-Type: application/json' \
            --data-binary "$body" "http://127.0.0.1:$port/api/client_submit")
ip=$(curl -s --max-time 10 "http://127.0.0.1:$port/api/ip")
kill -0 "$collector_pid" 2>/dev/null || { echo "FAIL: the collector died"; exit 1; }
kill -TERM "$collector_pid"; wait "$collector_pid"; collector_pid=
fail=0
[ "$opened" -ge 1000 ] || { echo "FAIL: could only open $opened connections"; fail=1; }
[ "$code" = 200 ] || { echo "FAIL: report answered $code"; fail=1; }
[ "$ip" = '{"ip":"127.0.0.1"}' ] || { echo "FAIL: /api/ip answered '$ip'"; fail=1; }
[ "$fail" -eq 0 ] && echo "ok idle_flood"
exit $fail
