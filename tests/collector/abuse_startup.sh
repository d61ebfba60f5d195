#!/bin/bash
# Start-up mistakes against the real collector: each ends the run with one
# line on stderr that names the flag, file or database (never its password),
# exit status 2 for a bad flag and 1 for an environment that fails.
#   abuse_startup.sh COLLECTOR
# Runs in a network namespace of its own, where PostgreSQL on 127.0.0.1:1 is
# certainly refused.
set -u
source "$(dirname "$0")/../e2e/collector_lib.sh"
collector_own_netns "$@"
collector=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/web-empty"
printf 'token\n' >"$work/token"
# Prefix lists with a typo on line 3 of ctcc.txt.
mkdir -p "$work/prefixes"
for f in cmcc cucc cernet; do printf '# none\n' >"$work/prefixes/$f.txt"; done
printf '198.51.100.0/24\n\n203.0.113.0/33\n' >"$work/prefixes/ctcc.txt"

fail=0
# expected status | text the line must hold | arguments (one per field, '|' separated)
while IFS='|' read -r want says args; do
  [ -z "$want" ] && continue
  IFS=$'\x1f' read -r -a argv <<<"$args"
  out=$(cd "$work" && timeout 20 "$collector" --port 0 --data-dir "$work/data" "${argv[@]}" 2>&1 >/dev/null </dev/null)
  status=$?
  lines=$(printf '%s\n' "$out" | wc -l)
  if [ "$status" != "$want" ] || [ "$lines" != 1 ] || [[ "$out" != *"$says"* ]] || [[ "$out" == *TopSecret* ]]; then
    echo "FAIL: ${argv[*]}"
    echo "  status $status (want $want), $lines line(s): $out"
    fail=1
  else
    echo "ok: $out"
  fi
done <<EOF_CASES
2|--database: the value looks like a PostgreSQL connection string|--database$(printf '\x1f')host=127.0.0.1 port=1 password=TopSecret7
2|not a postgresql:// one|--database$(printf '\x1f')mysql://admin:TopSecret2@127.0.0.1/x
1|postgresql://127.0.0.1:1/db?user=admin&password=***|--database$(printf '\x1f')postgresql://127.0.0.1:1/db?user=admin&password=TopSecret6
1|postgresql://admin:***@127.0.0.1:1/db|--database$(printf '\x1f')PostgreSQL://admin:TopSecret1@127.0.0.1:1/db
1|postgresql://admin:***@127.0.0.1:1/db|--database$(printf '\x1f')postgresql://admin:Top@Secret3@127.0.0.1:1/db
1|cannot read the certificate chain /nonexistent.pem|--cert$(printf '\x1f')/nonexistent.pem$(printf '\x1f')--key$(printf '\x1f')/nonexistent.key
1|the dashboard's files are missing from $work/web-empty|--admin-token-file$(printf '\x1f')$work/token$(printf '\x1f')--web-dir$(printf '\x1f')$work/web-empty
1|cannot read the admin token file $work/none|--admin-token-file$(printf '\x1f')$work/none
2|--threads: expects a number from 1 to 64|--threads$(printf '\x1f')100000
2|unknown option --bogus (see --help)|--bogus
1|the carrier prefix lists: $work/prefixes/ctcc.txt:3: |--carrier-prefixes$(printf '\x1f')$work/prefixes
1|the carrier prefix lists: $work/nowhere/cmcc.txt: no such file|--carrier-prefixes$(printf '\x1f')$work/nowhere
1|cannot listen on 192.0.2.1 port|--listen$(printf '\x1f')192.0.2.1$(printf '\x1f')--plain-http
EOF_CASES
# Nothing may have become a file named after a connection string.
if ls "$work" | grep -q 'host='; then echo "FAIL: a file named after the connection string was made"; fail=1; fi
[ "$fail" -eq 0 ] && echo "ok abuse_startup"
exit $fail
