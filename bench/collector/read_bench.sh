#!/bin/bash
# The dashboard's views over a million reports, on SQLite and on PostgreSQL
# (a temporary cluster, as run.sh makes one), in a network namespace of its
# own, on loopback only.
#   bench/collector/read_bench.sh [COUNT]      (default 1000000)
# Prints, per store, how long each view takes (median and worst of 7 runs,
# after one run that prepares the statements), timed around the query
# functions that the dashboard's routes call (no HTTP, no JSON).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" != --inside ]; then
  scripts/install-deps.sh test
  [ -f build/release/build.ninja ] || cmake --preset release -DNETCHECK_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release --target collector_read_bench
  exec unshare --net -- "$0" --inside "${1:-1000000}"
fi
count=$2
ip link set lo up
bench=$PWD/build/release/bench/collector_read_bench
work=$(mktemp -d /tmp/collector-read-bench-XXXXXX)
chmod 755 "$work"  # the postgres user must reach its cluster inside
cleanup() {
  [ -f "$work/pg/data/postmaster.pid" ] && runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "collector_read_bench, $count reports, $(nproc) cores, $(date -u +%Y-%m-%d)"
echo
"$bench" "$work/reports.db" "$count"
echo

mkdir -p "$work/pg"
chown postgres "$work/pg"
pg_port=18432
runuser -u postgres -- /usr/lib/postgresql/15/bin/initdb -D "$work/pg/data" -A trust -U postgres -E UTF8 --locale=C >/dev/null
runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$work/pg/data" -l "$work/pg/log" -w \
  -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $work/pg" start >/dev/null
url="postgresql://postgres@127.0.0.1:$pg_port/postgres"
"$bench" "$url" "$count" fill
# What autovacuum does on its own after a load this size, done at once.
runuser -u postgres -- /usr/lib/postgresql/15/bin/psql -q -h "$work/pg" -p "$pg_port" -c 'VACUUM ANALYZE' postgres
"$bench" "$url" "$count"
