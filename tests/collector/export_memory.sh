#!/bin/bash
# A large export must not grow the collector's memory with its size: the peak
# resident size while exporting 100,000 reports stays within a generous
# margin of the peak for 10,000, though the file is ten times larger.
#   export_memory.sh COLLECTOR SEED
set -u
collector=$1 seed=$2
source "$(dirname "$0")/../e2e/collector_lib.sh"
work=$(mktemp -d)
collector_pid=
cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The sanitizer keeps freed memory aside for a while (256 MB by default),
# which would look like growth; a small quarantine keeps the figure honest.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4"
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/token"
token=$(cat "$work/token")

peak_for() {  # COUNT: prints "peak_kB export_bytes"
  local n=$1 dir=$work/$1 port cookie
  mkdir -p "$dir"
  "$seed" "$dir/reports.db" "$n" || { echo "FAIL: seeding $n reports" >&2; exit 1; }
  # Its stdout is the figures; what goes wrong goes to stderr.
  collector_listen "$collector" "$dir/out" /dev/null \
    --plain-http --listen 127.0.0.1 --port 0 --data-dir "$dir" --admin-token-file "$work/token" >&2 || exit 1
  cookie=$(curl -s -D - -o /dev/null -X POST -H "Authorization: Bearer $token" \
             "http://127.0.0.1:$port/dashboard/login" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/p')
  [ -n "$cookie" ] || { echo "FAIL: no session cookie" >&2; exit 1; }
  curl -s --fail -H "Cookie: $cookie" -o "$dir/export.csv" "http://127.0.0.1:$port/dashboard/export.csv" ||
    { echo "FAIL: the export of $n reports failed" >&2; exit 1; }
  local rows
  rows=$(($(grep -c $'\r$' "$dir/export.csv") - 1))
  [ "$rows" -eq "$n" ] || { echo "FAIL: $rows rows exported, $n stored" >&2; exit 1; }
  local peak
  peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$collector_pid/status")
  kill "$collector_pid"; wait "$collector_pid" 2>/dev/null; collector_pid=
  echo "$peak $(stat -c %s "$dir/export.csv")"
  rm -rf "$dir"
}

read -r small small_bytes < <(peak_for 10000) || exit 1
read -r large large_bytes < <(peak_for 100000) || exit 1
[ -n "${small:-}" ] && [ -n "${large:-}" ] || exit 1
growth=$((large - small))
echo "peak RSS: 10,000 rows ${small} kB (export $small_bytes bytes); 100,000 rows ${large} kB (export $large_bytes bytes); growth ${growth} kB"
# Holding the export would add at least its size (about 60 MB) to the peak.
limit=$((large_bytes / 1024 / 3))
if [ "$growth" -gt "$limit" ]; then
  echo "FAIL: the peak grew by ${growth} kB, more than a third of the export (${limit} kB)"
  exit 1
fi
echo "PASS"
