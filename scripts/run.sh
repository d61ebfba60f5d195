#!/bin/bash
# Runs the whole system on this machine: the collector (SQLite in
# collector-data/, HTTPS on 127.0.0.1:8443, started unless it is already
# running), then netcheck built to report to it and to trust its CA, so this
# machine's report lands in the local database.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run

url=https://localhost:8443/
data=$PWD/collector-data
build=build/release
if [ ! -f $build/build.ninja ] || ! grep -qx "NETCHECK_SERVER_URL:STRING=$url" $build/CMakeCache.txt; then
  cmake --preset release -DNETCHECK_BUILD_TESTS=OFF -DNETCHECK_SERVER_URL=$url >/dev/null
fi
cmake --build $build --target netcheck netcheck-collector

answers() { [ -f "$data/ca.pem" ] && curl -s -o /dev/null --max-time 2 --cacert "$data/ca.pem" "${url}api/ip"; }

if answers; then
  echo "The collector is already running at $url"
else
  mkdir -p "$data"
  chmod 700 "$data"
  # The dashboard's login: a random token made once, readable by us only.
  if [ ! -s "$data/admin-token" ]; then
    (umask 077; head -c 32 /dev/urandom | base64 | tr -d '=+/\n' >"$data/admin-token")
  fi
  # Detached, so it keeps collecting after this script ends.
  setsid $build/collector/netcheck-collector --listen 127.0.0.1 --port 8443 --data-dir "$data" \
    --admin-token-file "$data/admin-token" \
    >>"$data/collector.out" 2>>"$data/collector.log" </dev/null &
  echo $! >"$data/collector.pid"
  for _ in $(seq 50); do answers && break; sleep 0.2; done
  answers || { echo "The collector did not start; see $data/collector.out and $data/collector.log" >&2; exit 1; }
  echo "Started the collector at $url (pid $(cat "$data/collector.pid"))"
fi
echo

SSL_CERT_FILE="$data/ca.pem" $build/agent/netcheck

count=$(sqlite3 "$data/reports.db" 'SELECT count(*) FROM reports' 2>/dev/null || echo "?")
cat <<TEXT

The reports ($count so far) are in the SQLite database $data/reports.db
  latest:  sqlite3 $data/reports.db 'SELECT id, school, public_ip, c4_result FROM reports ORDER BY id DESC LIMIT 5'
  CA file: $data/ca.pem   request log: $data/collector.log
  stop:    kill \$(cat $data/collector.pid)

Dashboard: ${url}dashboard/
  log in with the administrator token in $data/admin-token (mode 0600):
      cat $data/admin-token
  the certificate is signed by the collector's own CA ($data/ca.pem): import it
  into the browser, or accept the browser's warning for localhost.
TEXT
