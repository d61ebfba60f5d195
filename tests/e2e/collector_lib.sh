# Shell helpers for the end-to-end runs of an agent against the real
# collector; sourced by tests/collector/agent_e2e.sh and
# tests/e2e/collector_wine.sh. Callers set `work` (a scratch folder) and keep
# `collector_pid` for their clean-up.

# collector_start BINARY PORT: the collector on 127.0.0.1:PORT with its data
# (SQLite, generated CA) in $work/data, until it says it is listening.
collector_start() {
  "$1" --listen 127.0.0.1 --port "$2" --data-dir "$work/data" >"$work/out" 2>"$work/log" &
  collector_pid=$!
  for _ in $(seq 100); do grep -q '^netcheck-collector listening' "$work/out" && return 0; sleep 0.1; done
  echo "FAIL: the collector did not start"; cat "$work/out" "$work/log"
  return 1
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
