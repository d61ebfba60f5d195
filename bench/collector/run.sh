#!/bin/bash
# Collector throughput on loopback: wrk, 2 threads, 64 connections, 10 s,
# POSTing a realistic report (four adapters, a 4 KB route table) to
#   (a) the collector, SQLite, group commit, each batch answered once its WAL is flushed
#   (b) the collector, SQLite, one commit per report, synchronous=FULL
#   (c) the collector, PostgreSQL (temporary cluster, fsync and synchronous_commit on)
#   (d) nginx answering `return 200`
# All of it runs in a network namespace of its own, on loopback only.
#   bench/collector/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" != --inside ]; then
  scripts/install-deps.sh test
  [ -f build/release/build.ninja ] || cmake --preset release -DNETCHECK_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release --target netcheck-collector
  exec unshare --net -- "$0" --inside "${1:-10}"
fi
seconds=$2
ip link set lo up
collector=$PWD/build/release/collector/netcheck-collector
work=$(mktemp -d /tmp/collector-bench-XXXXXX)
chmod 755 "$work"  # the postgres user must reach its cluster inside
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -f "$work/pg/data/postmaster.pid" ] && runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The report: what netcheck sends from a machine with four adapters.
routes=""
while [ ${#routes} -lt 4096 ]; do
  routes+="$(printf '10.%d.0.0        255.255.0.0     10.20.30.1      10.20.30.40     %d\\r\\n' $((${#routes} % 250)) $((${#routes} % 90)))"
done
adapters='名称: 以太网\n  IPv4: 10.20.30.40\n  DNS: 10.0.0.1, 114.114.114.114\n名称: WLAN\n  IPv4: 192.168.1.23\n  DNS: 192.168.1.1\n名称: vEthernet (WSL)\n  IPv4: 172.25.96.1\n  DNS: \n名称: VMware Network Adapter VMnet8\n  IPv4: 192.168.80.1\n  DNS: 192.168.80.2\n'
printf '{"school":"某某大学","local_ip":"10.20.30.40","public_ip":"203.0.113.7","configured_dns":"10.0.0.1, 114.114.114.114, 192.168.1.1, 192.168.80.2","interfaces_info":"%s","routes":"%s","outbound_if":"以太网 (10.20.30.40)","c4_result":"221.0.0.130 (联通), 218.0.0.189 (电信), 112.0.0.139 (移动)"}' \
  "$adapters" "$routes" >"$work/report.json"
export REPORT_FILE=$work/report.json

# Nothing else listens in this namespace, so any port is free.
next_port=18000
free_port() { next_port=$((next_port + 1)); echo $next_port; }

wait_for() {  # wait_for PORT
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/api/ip" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2; exit 1
}

results=()
measure() {  # measure LABEL PORT
  local out
  out=$(wrk -t2 -c64 -d"${seconds}s" --latency -s bench/collector/post.lua "http://127.0.0.1:$2/api/client_submit")
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  results+=("| $1 | ${rps%.*} | $p99 | ${errors:-0} |")
  echo "$1: $rps reports/s, p99 $p99, non-200 ${errors:-0}" >&2
}

run_collector() {  # run_collector LABEL ARGS...
  local label=$1
  shift
  local port
  free_port >/dev/null
  port=$next_port
  "$collector" --plain-http --listen 127.0.0.1 --port "$port" --rate 0 --threads 2 "$@" \
    >"$work/collector.out" 2>"$work/collector.log" &
  local pid=$!
  pids+=("$pid")
  wait_for "$port"
  measure "$label" "$port"
  kill -TERM "$pid"
  wait "$pid" || true
}

# What a run wrote is deleted before the next run, so the kernel is not still
# writing it back to the disk while the next server is measured.
forget() {  # forget DIR
  rm -rf "$1"
  sync
}

# Nor is anything written before the benchmark started (a build, the last
# run's PostgreSQL cluster).
sync
run_collector "(a) SQLite, group commit, flushed" --data-dir "$work/a" --commit group
forget "$work/a"
run_collector "(b) SQLite, commit per report, FULL" --data-dir "$work/b" --commit each
forget "$work/b"

mkdir -p "$work/pg"
chown postgres "$work/pg"
free_port >/dev/null
pg_port=$next_port
runuser -u postgres -- /usr/lib/postgresql/15/bin/initdb -D "$work/pg/data" -A trust -U postgres -E UTF8 --locale=C >/dev/null
runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$work/pg/data" -l "$work/pg/log" -w \
  -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $work/pg" start >/dev/null
run_collector "(c) PostgreSQL 15" --data-dir "$work/c" --database "postgresql://postgres@127.0.0.1:$pg_port/postgres"

free_port >/dev/null
nginx_port=$next_port
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_for "$nginx_port"
measure "(d) nginx \`return 200\`" "$nginx_port"

echo
echo "wrk -t2 -c64 -d${seconds}s, $(wc -c <"$work/report.json")-byte report, $(nproc) cores, $(date -u +%Y-%m-%d)"
echo
echo "| server | reports/s | p99 latency | non-200 |"
echo "|---|---|---|---|"
printf '%s\n' "${results[@]}"
