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

source "$(dirname "$0")/collector_lib.sh"
collector_scratch

collector_start "$collector" "$port" || exit 1
"$wine" "$add_ca" "Z:$work/data/ca.pem" || { echo "FAIL: could not trust the collector's CA in the Wine prefix"; exit 1; }
printf 'Wine 测试学校 "<&>"\r\n\r\n' | timeout 120 "$wine" "$agent" >"$work/agent.out" 2>&1
collector_check_report "$check" "$work/agent.out" 'Wine 测试学校 "<&>"' || exit 1
echo "ok netcheck.exe reported to the collector"
