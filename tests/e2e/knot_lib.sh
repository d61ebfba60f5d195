# Shell helpers for running knotd from a temporary folder, in the foreground,
# on loopback; sourced by the end-to-end tests and the benchmark.

# knot_scratch: a scratch folder in `work` for knotd's files, removed on exit
# after knot_stop.
knot_scratch() {
  work=$(mktemp -d)
  knot_pid=
  trap 'knot_stop; rm -rf "$work"' EXIT
}

# knot_config DIR PORT DOMAIN ZONE_FILE: writes DIR/knot.conf serving one zone.
knot_config() {
  cat >"$1/knot.conf" <<CONF
server:
  rundir: "$1"
  listen: 127.0.0.1@$2
log:
  - target: stderr
    any: error
database:
  storage: "$1"
template:
  - id: default
    storage: "$1"
zone:
  - domain: $3
    file: $4
CONF
}

# knot_wait PORT NAME: until knotd answers NAME with an address (10 s at most).
knot_wait() {
  for _ in $(seq 100); do
    [ -n "$(kdig @127.0.0.1 -p "$1" "$2" A +short +time=1 +retry=0 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  echo "knotd did not answer on 127.0.0.1:$1" >&2
  return 1
}

# knot_start DIR PORT NAME: knotd with DIR/knot.conf in the background, its
# pid in knot_pid, until it answers NAME; on failure its log is shown.
knot_start() {
  knotd -c "$1/knot.conf" 2>"$1/knot.log" &
  knot_pid=$!
  knot_wait "$2" "$3" && return 0
  echo "FAIL: knotd did not start"; cat "$1/knot.log"
  return 1
}

# knot_stop: ends the knotd of knot_start, if it runs.
knot_stop() {
  [ -n "${knot_pid:-}" ] && kill "$knot_pid" 2>/dev/null && wait "$knot_pid" 2>/dev/null
  knot_pid=
}
