#!/bin/bash
# The whole agent against nginx as its collection server: built with
# https://localhost:PORT/ as its server address, it must show the public
# address in the summary and print the success line; against a server that
# refuses the report with a two-line body, both lines follow "信息: ".
# Runs inside a network namespace (the Linux test makes its own; the Windows
# run is inside the test command's).
#   agent_exchange.sh PORT WINE_RUN|- ADD_CA_EXE|- AGENT
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --inside ]; then
  # Started by https_peers.sh run: the peers are up, their values in our
  # environment. Trust the test CA, run the agent once, keep what it said.
  wine=$2 add_ca=$3 agent=$4 result=$5
  runner=()
  [ "$wine" != - ] && runner=("$wine")
  # Wine's first program in a fresh prefix may fail while the prefix is
  # still being set up: one more try before giving up.
  if [ "$add_ca" != - ]; then
    "$wine" "$add_ca" "Z:$NETCHECK_TEST_CA" || { sleep 1; "$wine" "$add_ca" "Z:$NETCHECK_TEST_CA"; } || exit 3
  fi
  export SSL_CERT_FILE=$NETCHECK_TEST_CA
  printf '测试学校\n\n' | "${runner[@]}" "$agent" >"$result/out" 2>"$result/err"
  echo "exit status $?" >>"$result/err"
  # nginx writes a request's log line after its answer has gone out.
  if [ "${NETCHECK_PEERS_REFUSE:-}" != 1 ]; then
    for _ in $(seq 1 50); do
      grep -q client_submit "$NETCHECK_TEST_PEER_DIR/received.log" 2>/dev/null && break
      sleep 0.1
    done
  fi
  cp "$NETCHECK_TEST_PEER_DIR/received.log" "$result/" 2>/dev/null
  exit 0
fi

port=$1 wine=$2 add_ca=$3 agent=$4
ip link set lo up 2>/dev/null
result=$(mktemp -d)
trap 'rm -rf "$result"' EXIT
fail=0

run_case() {  # run_case NAME EXPECTED_END
  local name=$1 end=$2 out ok=1 status
  rm -f "$result"/*
  NETCHECK_PEERS_PORT=$port "$here/https_peers.sh" run "$0" --inside "$wine" "$add_ca" "$agent" "$result"
  status=$?
  case $status in
    0) ;;
    3) echo "FAIL $name: the test CA could not be added to the Windows store, so the agent never ran"; ok=0 ;;
    *) echo "FAIL $name: the HTTPS peers did not start, or the run stopped (status $status)"; ok=0 ;;
  esac
  out=$(cat "$result/out" 2>/dev/null; printf x)
  out=${out%x}
  case "$out" in *$'\nNAT出口 IP:       127.0.0.1\n'*) ;; *) echo "FAIL $name: no public address in the summary"; ok=0 ;; esac
  case "$out" in *"$end") ;; *) echo "FAIL $name: the outcome differs"; ok=0 ;; esac
  if [ $ok = 1 ]; then echo "ok $name"; else cat "$result/out" "$result/err" 2>/dev/null; fail=1; fi
}

run_case accepted $'正在上报至服务器...\n上报成功！感谢您的配合。\n按回车键退出...\n'
if ! grep -q '"school\\":\\"测试学校\\"' "$result/received.log" 2>/dev/null; then
  echo "FAIL accepted: the server did not receive the report"; cat "$result/received.log" 2>/dev/null; fail=1
fi
NETCHECK_PEERS_REFUSE=1 run_case refused \
  $'正在上报至服务器...\n上报失败, 服务端返回异常状态码: 500, 信息: line one\nline two\n按回车键退出...\n'
exit $fail
