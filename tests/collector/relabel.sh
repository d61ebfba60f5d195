#!/bin/bash
# The relabel command on a real SQLite store: after the prefix lists change,
# every stored report (more than one batch of them) gets its new carrier and
# egress verdict; a broken list stops it before anything is written.
#   relabel.sh COLLECTOR SEED
set -u
collector=$1
seed=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/reports.db
fail=0
check() {  # what, got, want
  if [ "$2" != "$3" ]; then echo "FAIL: $1: got [$2], want [$3]"; fail=1; else echo "ok: $1"; fi
}
lists() {  # folder cmcc ctcc cucc cernet
  mkdir -p "$1"
  printf '%b' "$2" >"$1/cmcc.txt"; printf '%b' "$3" >"$1/ctcc.txt"
  printf '%b' "$4" >"$1/cucc.txt"; printf '%b' "$5" >"$1/cernet.txt"
}
tally() {
  sqlite3 "$db" "SELECT public_carrier || ':' || egress_match || ':' || COUNT(*) FROM reports
                 GROUP BY public_carrier, egress_match ORDER BY public_carrier, egress_match" | tr '\n' ' '
}

# 2500 reports from public addresses 203.0.113.0 to .199, each with answers
# labelled 教育网 and 联通; stored without any lists, so all 未知.
"$seed" "$db" 2500 || { echo "FAIL: seeding"; exit 1; }
check "stored without lists" "$(tally)" "未知:unknown:2500 "

lists "$work/a" '' '' '203.0.113.0/25\n' '# campus\n203.0.113.128/25;\n'
out=$("$collector" relabel --database "$db" --carrier-prefixes "$work/a" 2>&1)
check "exit status" "$?" 0
check "summary line" "$out" "relabelled 2500 reports in $db, 2500 changed"
# .0-.127 are 联通 and .128-.199 教育网: 12 full rounds of 200 and 100 more.
check "relabelled" "$(tally)" "教育网:yes:864 联通:yes:1636 "

lists "$work/b" '203.0.113.0/24\n' '' '' ''
NETCHECK_COLLECTOR_CARRIER_PREFIXES=$work/b "$collector" relabel --database "$db" >/dev/null 2>&1
check "lists from the environment" "$(tally)" "移动:no:2500 "

lists "$work/c" '203.0.113.0/24\n' '' '' '10.0.0.0/8\nnonsense\n'
out=$("$collector" relabel --database "$db" --carrier-prefixes "$work/c" 2>&1)
check "broken list: exit status" "$?" 1
[[ "$out" == *"$work/c/cernet.txt:2: "* ]] || { echo "FAIL: broken list not named: $out"; fail=1; }
check "broken list: nothing changed" "$(tally)" "移动:no:2500 "

[ "$fail" -eq 0 ] && echo "ok relabel"
exit $fail
