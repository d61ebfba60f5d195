#!/bin/bash
# Two collectors on one PostgreSQL behind nginx (round robin), in a network
# namespace of this test's own. They start at the same moment (the schema
# must be applied once); clients post through nginx while one collector is
# killed with SIGKILL and started again; every acknowledged report must be
# stored exactly once. A login made on one instance must hold on the other,
# across the restart, and a logout on one must end it on both. Finally the
# import command loads the export back into SQLite. The load is bounded:
# 6 clients, at most 120 reports each.
#   multi_instance.sh COLLECTOR
set -u
source "$(dirname "$0")/../e2e/collector_lib.sh"
collector_own_netns "$@"
collector=$1
export LC_ALL=C  # psql's order (a C-locale cluster) and sort's must agree
bin=/usr/lib/postgresql/15/bin
work=$(mktemp -d /tmp/collector-multi-XXXXXX)
chmod 755 "$work"  # the postgres user must reach its cluster inside
pids=()
nginx_pid=
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  # TERM, so that the master takes its workers down with it.
  [ -n "$nginx_pid" ] && kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -f "$work/pg/data/postmaster.pid" ] && runuser -u postgres -- "$bin/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.log "$work"/pg/server.log; do echo "== $f"; tail -n 20 "$f"; done; exit 1; }

# Nothing else listens in this namespace: fixed ports are free.
pg_port=15432 port_a=18081 port_b=18082 front=18080
mkdir "$work/pg" && chown postgres "$work/pg"
runuser -u postgres -- "$bin/initdb" -D "$work/pg/data" -A trust -U postgres -E UTF8 --locale=C --no-sync >"$work/initdb.log" 2>&1 ||
  fail "initdb"
runuser -u postgres -- "$bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 60 \
  -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $work/pg" start >/dev/null || fail "PostgreSQL did not start"
db="postgresql://postgres@127.0.0.1:$pg_port/postgres"
sql() { psql -X -q -t -A -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -c "$1"; }

export NETCHECK_COLLECTOR_ADMIN_TOKEN=multi-instance-token
pid_a= pid_b=
start() {  # start NAME PORT: runs a collector, sets pid_NAME
  "$collector" --plain-http --listen 127.0.0.1 --port "$2" --rate 0 --trusted-proxy 127.0.0.1 \
    --database "$db" --data-dir "$work/data-$1" >>"$work/$1.log" 2>&1 &
  pids+=($!)
  eval "pid_$1=$!"
}
wait_up() {  # wait_up PORT
  for _ in $(seq 150); do
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1/healthz" && return 0
    sleep 0.1
  done
  fail "nothing answers on port $1"
}

# Both at once, on an empty database.
start a $port_a
start b $port_b
wait_up $port_a
wait_up $port_b
migrations=$(sql "SELECT count(*) || ' ' || count(DISTINCT version) || ' ' || max(version) FROM schema_migrations")
read -r rows distinct newest <<<"$migrations"
[ "$rows" = "$distinct" ] && [ "$rows" = "$newest" ] && [ "$rows" -ge 2 ] ||
  fail "schema_migrations holds $migrations (rows, distinct versions, newest)"

mkdir "$work/nginx"
chmod 777 "$work/nginx"  # nginx's workers run as nobody
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  upstream collectors {
    server 127.0.0.1:$port_a max_fails=0;
    server 127.0.0.1:$port_b max_fails=0;
  }
  server {
    listen 127.0.0.1:$front;
    location / {
      proxy_pass http://collectors;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_next_upstream error timeout;
      proxy_buffering off;
    }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
wait_up $front

# A login on A, used on B.
curl -s --max-time 20 -D "$work/login.headers" -o /dev/null -X POST -H "Authorization: Bearer $NETCHECK_COLLECTOR_ADMIN_TOKEN" \
  "http://127.0.0.1:$port_a/dashboard/login"
cookie=$(sed -n 's/^Set-Cookie: \(netcheck_session=[0-9a-f]*\);.*/\1/ip' "$work/login.headers" | tr -d '\r')
[ -n "$cookie" ] || fail "no session cookie from the login on A"
overview() {  # overview PORT: the status of the overview with the cookie
  curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H "Cookie: $cookie" "http://127.0.0.1:$1/dashboard/api/overview"
}
[ "$(overview $port_b)" = 200 ] || fail "B does not honour the session made on A"
[ "$(overview $port_a)" = 200 ] || fail "A does not honour its own session"
stored=$(sql "SELECT count(*) FROM dashboard_sessions WHERE token_sha256 = '${cookie#netcheck_session=}'")
[ "$stored" = 0 ] || fail "the cookie value itself is in the database"

routes=$(head -c 2000 /dev/zero | tr '\0' 'r')
cpids=()
# Each client posts its reports through nginx, noting the acknowledged ones.
for n in 1 2 3 4 5 6; do
  collector_post_reports "http://127.0.0.1:$front/api/client_submit" multi "$n" 120 "$routes" "$work/acked.$n" &
  cpids+=($!)
done
sleep 2
kill -9 "$pid_a"
wait "$pid_a" 2>/dev/null
sleep 1
start a $port_a
wait_up $port_a
wait "${cpids[@]}"

cat "$work"/acked.* | sort >"$work/acked"
acked=$(wc -l <"$work/acked")
[ "$acked" -gt 0 ] || fail "no report was acknowledged"
sql "SELECT school FROM reports ORDER BY school" >"$work/stored"
missing=$(comm -23 "$work/acked" "$work/stored" | wc -l)
twice=$(uniq -d "$work/stored" | wc -l)
echo "acknowledged $acked of 720, stored $(wc -l <"$work/stored"), missing $missing, stored twice $twice"
[ "$missing" -eq 0 ] || fail "acknowledged reports lost"
[ "$twice" -eq 0 ] || fail "reports stored more than once"
[ "$(sql "SELECT count(*) FROM reports r WHERE answer_count <> (SELECT count(*) FROM probe_answers a WHERE a.report_id = r.id)")" = 0 ] ||
  fail "reports whose answers are missing"
# The client address is the one nginx saw, passed on by a trusted proxy.
[ "$(sql "SELECT count(*) FROM reports WHERE client_ip <> '127.0.0.1'")" = 0 ] || fail "client addresses not kept"

echo "sessions after the restart"
# The session outlived the restart of A, where it was made.
[ "$(overview $port_a)" = 200 ] || fail "the session did not survive A's restart"
# That read added every tally still held, the killed instance's included:
# the rollups count each stored report once.
[ "$(sql "SELECT count(*) FROM rollup_pending")" = 0 ] || fail "tallies still held after a read"
[ "$(sql "SELECT (SELECT sum(reports) FROM rollup_school_totals) = (SELECT count(*) FROM reports)")" = t ] ||
  fail "the rollups count $(sql "SELECT sum(reports) FROM rollup_school_totals") of $(sql "SELECT count(*) FROM reports") reports"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 -X POST -H "Cookie: $cookie" "http://127.0.0.1:$port_b/dashboard/logout")" = 200 ] ||
  fail "logout on B"
[ "$(overview $port_a)" = 401 ] || fail "A still honours a session ended on B"
[ "$(overview $port_b)" = 401 ] || fail "B still honours a session it ended"

# The schema is still applied once after the restart.
[ "$(sql "SELECT count(*) || ' ' || count(DISTINCT version) || ' ' || max(version) FROM schema_migrations")" = "$migrations" ] ||
  fail "the restart changed schema_migrations"

echo "export and import"
# Backup and restore with the import command: the export (through nginx)
# goes into a SQLite file; a second run skips every id; a damaged line is
# named and refused.
curl -s --max-time 20 -D "$work/login2.headers" -o /dev/null -X POST -H "Authorization: Bearer $NETCHECK_COLLECTOR_ADMIN_TOKEN" \
  "http://127.0.0.1:$front/dashboard/login"
cookie=$(sed -n 's/^Set-Cookie: \(netcheck_session=[0-9a-f]*\);.*/\1/ip' "$work/login2.headers" | tr -d '\r')
curl -s -f --max-time 60 -H "Cookie: $cookie" "http://127.0.0.1:$front/dashboard/export.jsonl" >"$work/backup.jsonl" || fail "export"
total=$(sql "SELECT count(*) FROM reports")
[ "$(wc -l <"$work/backup.jsonl")" = "$total" ] || fail "the export has $(wc -l <"$work/backup.jsonl") lines, the store $total"
"$collector" import "$work/backup.jsonl" --data-dir "$work/restored" >"$work/import.out" 2>"$work/import.err" ||
  fail "import: $(cat "$work/import.err")"
grep -q "^imported $total reports into .*, skipped 0 already stored, refused 0 lines, in [0-9.]* s$" "$work/import.out" ||
  fail "import said: $(cat "$work/import.out")"
{ head -n 1 "$work/backup.jsonl"; echo '{"id":1}'; } >"$work/again.jsonl"
"$collector" import "$work/again.jsonl" --data-dir "$work/restored" >"$work/import2.out" 2>"$work/import2.err" &&
  fail "an import with a refused line ended with status 0"
grep -q "^imported 0 reports into .*, skipped 1 already stored, refused 1 lines, in [0-9.]* s$" "$work/import2.out" ||
  fail "second import said: $(cat "$work/import2.out")"
grep -q "^$work/again.jsonl:2: " "$work/import2.err" || fail "the refused line is not named: $(cat "$work/import2.err")"
echo "ok multi_instance"
