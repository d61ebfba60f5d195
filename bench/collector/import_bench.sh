#!/bin/bash
# The import command on SQLite: an export of COUNT reports of the 4.7 KB
# kind that run.sh posts (four adapters, a 4 KB route table) and of COUNT
# small ones, imported into a new store each; prints the rate and the bytes
# the store takes per report against the raw body (indexes and rollups
# included). No network.
#   bench/collector/import_bench.sh [COUNT]      (default 20000)
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-20000}
[ -f build/release/build.ninja ] || cmake --preset release -DNETCHECK_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target netcheck-collector >/dev/null
collector=$PWD/build/release/collector/netcheck-collector
work=$(mktemp -d /tmp/collector-import-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Export lines as the dashboard writes them: the members, the derived
# columns and answers for readers, and the raw body.
python3 - "$work" "$count" <<'PY'
import json, sys
work, count = sys.argv[1], int(sys.argv[2])
routes = ""
while len(routes) < 4096:
    routes += "10.%d.0.0        255.255.0.0     10.20.30.1      10.20.30.40     %d\r\n" % (len(routes) % 250, len(routes) % 90)
adapters = ("名称: 以太网\n  IPv4: 10.20.30.40\n  DNS: 10.0.0.1, 114.114.114.114\n名称: WLAN\n  IPv4: 192.168.1.23\n"
            "  DNS: 192.168.1.1\n名称: vEthernet (WSL)\n  IPv4: 172.25.96.1\n  DNS: \n"
            "名称: VMware Network Adapter VMnet8\n  IPv4: 192.168.80.1\n  DNS: 192.168.80.2\n")
keys = ["school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes", "outbound_if", "c4_result"]
def report(i, large):
    return {"school": "某某大学%d" % (i % 300), "local_ip": "10.20.30.%d" % (i % 250), "public_ip": "203.0.113.%d" % (i % 250),
            "configured_dns": "10.0.0.1, 114.114.114.114, 192.168.1.1, 192.168.80.2" if large else "10.0.0.1",
            "interfaces_info": adapters if large else "以太网|10.20.30.40|10.0.0.1",
            "routes": routes if large else "",
            "outbound_if": "以太网 (10.20.30.40)",
            "c4_result": "221.0.0.130 (联通), 218.0.0.189 (电信), 112.0.0.139 (移动)"}
for name, large in (("large", True), ("small", False)):
    raw = 0
    with open("%s/%s.jsonl" % (work, name), "w", encoding="utf-8") as out:
        for i in range(count):
            r = report(i, large)
            body = json.dumps(r, ensure_ascii=False, separators=(",", ":"))
            raw += len(body.encode())
            line = {"id": i + 1, "received_at": "2026-01-%02dT%02d:%02d:00.000Z" % (1 + i % 28, i % 24, i % 60),
                    "client_ip": "198.51.100.%d" % (i % 250)}
            line.update(r)
            line.update({"probe_failed": False, "public_carrier": "未知", "probe_server": "10.0.0.1",
                         "probe_outcome": "ok", "egress_match": "unknown",
                         "answers": [{"address": "221.0.0.130", "carrier": "联通"}], "raw_body": body})
            out.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")
    open("%s/%s.raw" % (work, name), "w").write(str(raw))
PY

echo "netcheck-collector import, $count reports each, $(nproc) cores, $(date -u +%Y-%m-%d)"
echo
echo "| report | body bytes | reports/s | store bytes per report | × raw body |"
echo "|---|---|---|---|---|"
for name in large small; do
  raw=$(cat "$work/$name.raw")
  # Nothing that was written before (the export, the run before) is still
  # being written back to the disk while this run is timed, as in run.sh.
  sync
  began=$(date +%s.%N)
  "$collector" import "$work/$name.jsonl" --data-dir "$work/$name" >/dev/null
  ended=$(date +%s.%N)
  db=$work/$name/reports.db
  sqlite3 "$db" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null
  bytes=$(stat -c %s "$db")
  awk -v n="$count" -v raw="$raw" -v b="$bytes" -v s="$(echo "$ended - $began" | bc)" -v name="$name" \
    'BEGIN { printf "| %s | %d | %d | %d | %.2f |\n", name, raw / n, n / s, b / n, b / raw }'
done
