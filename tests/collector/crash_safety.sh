#!/bin/bash
# Crash safety: clients post reports on loopback while the collector is killed
# with SIGKILL; after a restart every report that was answered 200 must be in
# the store, byte for byte. The load is bounded: 8 clients, at most 400
# reports each, and the kill comes after 2 seconds.
#   crash_safety.sh COLLECTOR STORE_CHECK
set -u
collector=$1 check=$2
source "$(dirname "$0")/../e2e/collector_lib.sh"
collector_scratch

start() {  # starts the collector on a free port, sets collector_pid and port
  collector_listen "$collector" "$work/out" /dev/null \
    --plain-http --listen 127.0.0.1 --port 0 --rate 0 --data-dir "$work/data" || exit 1
}

routes=$(head -c 3000 /dev/zero | tr '\0' 'r')
start
# Each client posts until the server goes away.
for n in 1 2 3 4 5 6 7 8; do
  collector_post_reports --until-gone "http://127.0.0.1:$port/api/client_submit" crash "$n" 400 "$routes" "$work/acked" &
done
sleep 2
kill -9 "$collector_pid"
wait "$collector_pid" 2>/dev/null
collector_pid=
wait
acked=$(wc -l <"$work/acked" 2>/dev/null || echo 0)
[ "$acked" -gt 0 ] || { echo "FAIL: no report was acknowledged before the kill"; exit 1; }

held=$(sqlite3 "$work/data/reports.db" "SELECT COUNT(*) FROM rollup_pending")
echo "batches whose tallies were held at the kill: $held"
start
if ! "$check" "$work/data/reports.db" >"$work/stored"; then
  echo "FAIL: stored reports differ from what was sent"; exit 1
fi
# The rollups count every stored report once the collector is up again,
# those whose tallies were still held back at the kill included.
tallies=$(sqlite3 "$work/data/reports.db" "SELECT (SELECT COUNT(*) FROM reports) || ' ' ||
  (SELECT SUM(reports) FROM rollup_school_totals) || ' ' || (SELECT SUM(reports) FROM rollup_quarters) || ' ' ||
  (SELECT COUNT(*) FROM rollup_pending)")
read -r reports totals quarters held <<<"$tallies"
if [ "$totals" != "$reports" ] || [ "$quarters" != "$reports" ] || [ "$held" != 0 ]; then
  echo "FAIL: after the restart the rollups count $totals and $quarters of $reports reports, $held batches held"; exit 1
fi
cut -f2 "$work/stored" | sort >"$work/stored.schools"
sort "$work/acked" >"$work/acked.sorted"
missing=$(comm -23 "$work/acked.sorted" "$work/stored.schools" | wc -l)
kill -TERM "$collector_pid"; wait "$collector_pid"; collector_pid=
echo "acknowledged $acked, stored $(wc -l <"$work/stored"), missing $missing"
[ "$missing" -eq 0 ] || { echo "FAIL: acknowledged reports lost"; exit 1; }
echo "ok crash_safety"
