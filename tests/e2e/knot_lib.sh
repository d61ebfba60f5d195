# Shell helpers for running knotd from a temporary folder, in the foreground,
# on loopback; sourced by the end-to-end tests and the benchmark.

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
