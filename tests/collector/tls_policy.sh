#!/bin/bash
# The collector's TLS as a client meets it: TLS 1.3, or TLS 1.2 with
# forward-secret AEAD suites only; no TLS 1.1, no CBC or RSA key exchange;
# the dashboard's HTTPS answers carry Strict-Transport-Security.
#   tls_policy.sh COLLECTOR
# Runs in a network namespace of its own.
set -u
source "$(dirname "$0")/../e2e/collector_lib.sh"
collector_own_netns "$@"
collector=$1
collector_scratch

NETCHECK_COLLECTOR_ADMIN_TOKEN=tls-policy-token collector_listen "$collector" "$work/out" "$work/log" \
  --listen 127.0.0.1 --port 0 --data-dir "$work/data" || exit 1

fail=0
# expected (yes: the handshake completes) | openssl s_client options
while IFS='|' read -r want options; do
  [ -z "$want" ] && continue
  # shellcheck disable=SC2086
  if timeout 10 openssl s_client -connect "127.0.0.1:$port" -CAfile "$work/data/ca.pem" $options \
       </dev/null >"$work/s_client" 2>&1 && grep -q '^New, TLSv1\.[23], Cipher is ' "$work/s_client"; then
    got=yes
  else
    got=no
  fi
  if [ "$got" = "$want" ]; then
    echo "ok: $options -> $got"
  else
    echo "FAIL: $options: handshake $got, expected $want"
    tail -5 "$work/s_client"
    fail=1
  fi
done <<'CASES'
yes|-tls1_3
yes|-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256
yes|-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305
no|-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA
no|-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384
no|-tls1_2 -cipher AES128-GCM-SHA256
no|-tls1_1 -cipher DEFAULT@SECLEVEL=0
CASES

headers() { curl -s -o /dev/null -D - --max-time 10 --cacert "$work/data/ca.pem" "https://localhost:$port$1"; }
if headers /dashboard/ | grep -qi '^strict-transport-security: max-age=31536000'; then
  echo "ok: the dashboard answers over HTTPS with Strict-Transport-Security"
else
  echo "FAIL: no Strict-Transport-Security on /dashboard/"; headers /dashboard/; fail=1
fi
[ "$fail" -eq 0 ] && echo "ok tls_policy"
exit $fail
