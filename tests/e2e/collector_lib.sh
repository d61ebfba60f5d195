# Shell helpers for the tests that run the real collector: its own network
# namespace, a scratch folder, the start-up wait, report-posting clients and
# the end-to-end check of an agent's report. Sourced by the shell tests in
# tests/collector/ and by tests/e2e/collector_wine.sh. Callers set `work` (a
# scratch folder, or let collector_scratch make it) and keep `collector_pid`
# for their clean-up.

# collector_own_netns [--mount] "$@": runs the calling script again, with the
# same arguments, in a network namespace of its own (and a mount namespace of
# its own with --mount), and brings loopback up there. Returns only inside.
collector_own_netns() {
  local spaces=(--net)
  if [ "${1:-}" = --mount ]; then spaces+=(--mount); shift; fi
  if [ "${NETCHECK_OWN_NETNS:-}" != 1 ]; then
    exec env NETCHECK_OWN_NETNS=1 unshare "${spaces[@]}" -- bash "$0" "$@"
  fi
  # Inside now; what this script starts must not take it for its own.
  unset NETCHECK_OWN_NETNS
  ip link set lo up
}

# collector_scratch: a scratch folder in `work`, removed on exit together with
# the collector of `collector_pid` if it still runs (killed outright).
collector_scratch() {
  work=$(mktemp -d)
  collector_pid=
  trap collector_cleanup EXIT
}
collector_cleanup() {
  [ -n "$collector_pid" ] && kill -9 "$collector_pid" 2>/dev/null
  rm -rf "$work"
}

# collector_listen BINARY OUT ERR ARGUMENTS...: the collector with ARGUMENTS
# in the background, its pid in collector_pid, its output in OUT and its
# errors in ERR, until it says where it listens (10 s at most); sets `port`
# to the port it names, so that `--port 0` works. On failure prints OUT (and
# ERR unless it is /dev/null) and returns 1.
collector_listen() {
  local binary=$1 out=$2 err=$3
  shift 3
  # Emptied first: a restart must not read the last run's line.
  : >"$out"
  "$binary" "$@" >"$out" 2>"$err" &
  collector_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's|^netcheck-collector listening on https\{0,1\}://127.0.0.1:\([0-9]*\)/$|\1|p' "$out")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "FAIL: the collector did not start"; cat "$out"
  [ "$err" = /dev/null ] || cat "$err"
  return 1
}

# collector_start BINARY PORT: the collector on 127.0.0.1:PORT with its data
# (SQLite, generated CA) in $work/data, until it says it is listening.
collector_start() {
  collector_listen "$1" "$work/out" "$work/log" --listen 127.0.0.1 --port "$2" --data-dir "$work/data"
}

# collector_post_reports [--until-gone] URL NAME N COUNT ROUTES ACKED: client
# N posts COUNT reports to URL (schools NAME-N-1 to NAME-N-COUNT, ROUTES as
# their routes) and appends the school of each one answered 200 to ACKED.
# With --until-gone it stops at the first request that gets no answer at all.
collector_post_reports() {
  local until_gone=0
  if [ "$1" = --until-gone ]; then until_gone=1; shift; fi
  local url=$1 name=$2 n=$3 count=$4 routes=$5 acked=$6 i code
  for i in $(seq "$count"); do
    code=$(printf '{"school":"%s-%s-%s","local_ip":"10.0.0.%s","public_ip":"","configured_dns":"10.0.0.1","interfaces_info":"eth0","routes":"%s","outbound_if":"eth0 (10.0.0.1)","c4_result":"221.0.0.130 (联通)"}' \
             "$name" "$n" "$i" "$n" "$routes" |
           curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Content-Type: application/json' \
                --data-binary @- "$url")
    [ "$code" = 200 ] && echo "$name-$n-$i" >>"$acked"
    [ "$code" = 000 ] && [ "$until_gone" = 1 ] && return
  done
  return 0
}

# collector_check_report STORE_CHECK AGENT_OUTPUT SCHOOL: the agent said it
# succeeded, and after a clean stop the store holds exactly one report, the
# agent's payload byte for byte, from SCHOOL, whose public address is the
# address the collector saw. Prints the failures; returns 1 on any.
collector_check_report() {
  local check=$1 output=$2 expected_school=$3 fail=0
  grep -q '^上报成功！感谢您的配合。$' "$output" || { echo "FAIL: the agent did not report success"; cat "$output"; fail=1; }
  kill -TERM "$collector_pid"; wait "$collector_pid"; collector_pid=
  if ! "$check" "$work/data/reports.db" >"$work/stored"; then
    echo "FAIL: the stored body is not the agent's payload"; fail=1
  fi
  local rows school public client
  rows=$(wc -l <"$work/stored")
  [ "$rows" -eq 1 ] || { echo "FAIL: $rows reports stored, expected 1"; cat "$work/stored"; fail=1; }
  IFS=$'\t' read -r _ school public client <"$work/stored"
  [ "$school" = "$expected_school" ] || { echo "FAIL: school '$school'"; fail=1; }
  # The agent asked /api/ip first, so it reports the address the collector saw.
  [ -n "$public" ] && [ "$public" = "$client" ] || { echo "FAIL: public_ip '$public' vs client '$client'"; fail=1; }
  return $fail
}
