#!/bin/bash
# How long ingest waits while `relabel` rewrites every stored report: COUNT
# reports are imported into a SQLite store, the collector serves it, the
# carrier lists change so that every report's labels change, and wrk (2
# threads, 8 connections) posts reports for as long as relabel runs in
# another process on the same file. Prints relabel's time and ingest's
# latency meanwhile (p99 and the worst). In a network namespace of its own.
#   bench/collector/relabel_pause.sh [COUNT]      (default 200000)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" != --inside ]; then
  [ -f build/release/build.ninja ] || cmake --preset release -DNETCHECK_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release --target netcheck-collector >/dev/null
  exec unshare --net -- "$0" --inside "${1:-200000}"
fi
count=$2
ip link set lo up
collector=$PWD/build/release/collector/netcheck-collector
work=$(mktemp -d /tmp/collector-relabel-bench-XXXXXX)
pids=()
# Under set -e a failing command ends the trap too: killing a process that
# has already exited (wrk, once waited for) must not keep the folder.
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work/export.jsonl" "$count" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w", encoding="utf-8") as out:
    for i in range(count):
        body = json.dumps({"school": "学校%d" % (i % 400), "local_ip": "10.0.0.5", "public_ip": "203.0.113.%d" % (i % 250),
                           "configured_dns": "10.0.0.1", "interfaces_info": "以太网|10.0.0.5|10.0.0.1", "routes": "",
                           "outbound_if": "以太网 (10.0.0.5)", "c4_result": "221.0.0.130 (联通)"},
                          ensure_ascii=False, separators=(",", ":"))
        line = dict(json.loads(body), id=i + 1, client_ip="198.51.100.1", raw_body=body, probe_failed=False,
                    received_at="2026-01-%02dT%02d:00:00.000Z" % (1 + i % 28, i % 24))
        out.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")
PY
"$collector" import "$work/export.jsonl" --data-dir "$work/data" >/dev/null

"$collector" --plain-http --listen 127.0.0.1 --port 18990 --rate 0 --data-dir "$work/data" \
  >/dev/null 2>"$work/collector.log" &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:18990/api/ip && break; sleep 0.1; done

export REPORT_FILE=$work/report.json
printf '{"school":"某某大学","local_ip":"10.0.0.5","public_ip":"203.0.113.7","configured_dns":"10.0.0.1","interfaces_info":"以太网","routes":"","outbound_if":"以太网 (10.0.0.5)","c4_result":"221.0.0.130 (联通)"}' >"$REPORT_FILE"
# The lists change: every stored report's public address now has a carrier.
mkdir -p "$work/prefixes"
for list in cmcc ctcc cucc; do : >"$work/prefixes/$list.txt"; done
echo 203.0.113.0/24 >"$work/prefixes/cernet.txt"
wrk -t2 -c8 -d600s --latency -s bench/collector/post.lua http://127.0.0.1:18990/api/client_submit >"$work/wrk.out" &
load=$!
pids+=("$load")
sleep 1
began=$(date +%s.%N)
"$collector" relabel --data-dir "$work/data" --carrier-prefixes "$work/prefixes" >"$work/relabel.out"
ended=$(date +%s.%N)
sleep 1
kill -INT "$load"
wait "$load" 2>/dev/null || true
echo "relabel of $count reports while ingest runs, $(nproc) cores, $(date -u +%Y-%m-%d)"
echo "relabel: $(cat "$work/relabel.out") in $(echo "$ended - $began" | bc) s"
echo "ingest meanwhile: $(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out") reports/s," \
  "p99 $(awk '$1 == "99%" {print $2}' "$work/wrk.out"), worst $(awk '/Latency/ {print $4; exit}' "$work/wrk.out")," \
  "non-2xx $(awk '/Non-2xx/ {print $5}' "$work/wrk.out")"
