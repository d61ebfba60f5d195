#!/bin/bash
# Crash safety: clients post reports on loopback while the collector is killed
# with SIGKILL; after a restart every report that was answered 200 must be in
# the store, byte for byte. The load is bounded: 8 clients, at most 400
# reports each, and the kill comes after 2 seconds.
#   crash_safety.sh COLLECTOR STORE_CHECK
set -u
collector=$1 check=$2
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # starts the collector on a free port, sets pid and port
  : >"$work/out"
  "$collector" --plain-http --listen 127.0.0.1 --port 0 --rate 0 --data-dir "$work/data" >"$work/out" 2>/dev/null &
  pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's|^netcheck-collector listening on http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/out")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "FAIL: the collector did not start"; cat "$work/out"; exit 1
}

routes=$(head -c 3000 /dev/zero | tr '\0' 'r')
client() {  # client N: posts reports until the server goes away
  local n=$1 i code
  for i in $(seq 400); do
    code=$(printf '{"school":"crash-%s-%s","local_ip":"10.0.0.%s","public_ip":"","configured_dns":"10.0.0.1","interfaces_info":"eth0","routes":"%s","outbound_if":"eth0 (10.0.0.1)","c4_result":"221.0.0.130 (联通)"}' \
             "$n" "$i" "$n" "$routes" |
           curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Content-Type: application/json' \
                --data-binary @- "http://127.0.0.1:$port/api/client_submit")
    case $code in
      200) echo "crash-$n-$i" >>"$work/acked" ;;
      000) return ;;
    esac
  done
}

start
for n in 1 2 3 4 5 6 7 8; do client "$n" & done
sleep 2
kill -9 "$pid"
wait "$pid" 2>/dev/null
pid=
wait
acked=$(wc -l <"$work/acked" 2>/dev/null || echo 0)
[ "$acked" -gt 0 ] || { echo "FAIL: no report was acknowledged before the kill"; exit 1; }

start
if ! "$check" "$work/data/reports.db" >"$work/stored"; then
  echo "FAIL: stored reports differ from what was sent"; exit 1
fi
cut -f2 "$work/stored" | sort >"$work/stored.schools"
sort "$work/acked" >"$work/acked.sorted"
missing=$(comm -23 "$work/acked.sorted" "$work/stored.schools" | wc -l)
kill -TERM "$pid"; wait "$pid"; pid=
echo "acknowledged $acked, stored $(wc -l <"$work/stored"), missing $missing"
[ "$missing" -eq 0 ] || { echo "FAIL: acknowledged reports lost"; exit 1; }
echo "ok crash_safety"
