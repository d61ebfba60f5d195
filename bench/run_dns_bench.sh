#!/bin/bash
# Builds the DNS lookup benchmark (release) and runs it against knotd on
# loopback, inside a network namespace of its own so nothing leaves the run.
#   bench/run_dns_bench.sh [LOOKUPS]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --inside ]; then
  [ -f build/release/build.ninja ] || cmake --preset release >/dev/null
  cmake --build build/release --target dns_lookup_bench >/dev/null
  exec unshare --net -- "$0" --inside "${1:-1000}"
fi
lookups=$2

source tests/e2e/knot_lib.sh
knot_scratch

ip link set lo up
port=5353
cp tests/data/knot/netcheck.test.zone "$work/"
knot_config "$work" "$port" netcheck.test netcheck.test.zone
knot_start "$work" "$port" both.netcheck.test || exit 1
build/release/bench/dns_lookup_bench "$port" "$lookups"
