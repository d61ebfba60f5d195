#!/bin/bash
# netcheck.exe under Wine reports to the real collector: the agent built with
# https://localhost:PORT/ as its server, the collector (from the Linux build)
# with its generated CA trusted in the Wine prefix's Root store. The stored
# row must be the agent's payload byte for byte, its public address the one
# the collector saw. Runs inside the test command's network namespace, where
# its one wineserver lives.
#   collector_wine.sh WINE_RUN ADD_CA_EXE AGENT_EXE PORT LINUX_BUILD_DIR
set -u
wine=$1 add_ca=$2 agent=$3 port=$4 linux_build=$5
collector=$linux_build/collector/netcheck-collector
check=$linux_build/tests/collector/collector_store_check
for f in "$collector" "$check"; do
  [ -x "$f" ] || { echo "FAIL: $f is missing; build the Linux tree ($linux_build) first"; exit 1; }
done

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$collector" --listen 127.0.0.1 --port "$port" --data-dir "$work/data" >"$work/out" 2>"$work/log" &
pid=$!
for _ in $(seq 100); do grep -q '^netcheck-collector listening' "$work/out" && break; sleep 0.1; done
grep -q '^netcheck-collector listening' "$work/out" || { echo "FAIL: the collector did not start"; cat "$work/out" "$work/log"; exit 1; }

"$wine" "$add_ca" "Z:$work/data/ca.pem" || { echo "FAIL: could not trust the collector's CA in the Wine prefix"; exit 1; }
printf 'Wine 测试学校 "<&>"\r\n\r\n' | timeout 120 "$wine" "$agent" >"$work/agent.out" 2>&1
fail=0
grep -q '^上报成功！感谢您的配合。$' "$work/agent.out" || { echo "FAIL: the agent did not report success"; cat "$work/agent.out"; fail=1; }

kill -TERM "$pid"; wait "$pid"; pid=
if ! "$check" "$work/data/reports.db" >"$work/stored"; then
  echo "FAIL: the stored body is not the agent's payload"; fail=1
fi
rows=$(wc -l <"$work/stored")
[ "$rows" -eq 1 ] || { echo "FAIL: $rows reports stored, expected 1"; cat "$work/stored"; fail=1; }
IFS=$'\t' read -r _ school public client <"$work/stored"
[ "$school" = 'Wine 测试学校 "<&>"' ] || { echo "FAIL: school '$school'"; fail=1; }
[ -n "$public" ] && [ "$public" = "$client" ] || { echo "FAIL: public_ip '$public' vs client '$client'"; fail=1; }
[ "$fail" -eq 0 ] && echo "ok netcheck.exe reported to the collector"
exit $fail
