#!/bin/bash
# Whole-run benchmark: netcheck against a shell script that gathers the same
# facts and sends the same two requests. Everything runs inside a network
# namespace of its own (loopback plus a veth uplink whose peer stays inside),
# with knotd on 127.0.0.1:53 as the resolver and nginx as the collector on
# loopback, so nothing leaves this machine.
#
#   bench/agent_run.sh [RUNS]      (as root; default 30 runs of each)
#
# Builds build/release's netcheck_loopback (the agent with
# https://localhost:47443/ as its server; it exists however build/release was
# configured), and reads the size of the release netcheck.exe when the README's
# "netcheck.exe for distribution" build (build/win) exists.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-30}
[ "$runs" -ge 3 ] && [ "$runs" -le 200 ] || { echo "RUNS must be 3..200" >&2; exit 2; }

if [ "${NETCHECK_BENCH_INSIDE:-}" != 1 ]; then
  cd "$root"
  [ -f build/release/build.ninja ] || cmake --preset release >/dev/null
  cmake --build build/release --target netcheck_loopback -j2 >/dev/null
  export NETCHECK_BENCH_INSIDE=1
  exec unshare --net --mount -- "$0" "$@"
fi

work=$(mktemp -d)
cleanup() {
  bash "$root/tests/e2e/https_peers.sh" stop "$work/peers" 2>/dev/null || true
  [ -f "$work/knot.pid" ] && kill "$(cat "$work/knot.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The namespace's network: loopback, and an uplink whose peer stays here.
ip link set lo up
ip link add nc-up type veth peer name nc-peer
ip addr add 192.0.2.10/24 dev nc-up
ip addr add 192.0.2.1/24 dev nc-peer
ip link set nc-up up
ip link set nc-peer up
ip route add default via 192.0.2.1 dev nc-up

# The resolver: knotd answering the probe domain, named by a resolv.conf of
# this namespace's own.
probe=$(sed -n 's/^NETCHECK_PROBE_DOMAIN:STRING=//p' "$root/build/release/CMakeCache.txt")
zone=${probe#*.}
mkdir -p "$work/knot"
cat >"$work/knot/zone" <<ZONE
\$ORIGIN $zone.
\$TTL 60
@ SOA ns.$zone. hostmaster.$zone. 1 3600 600 86400 60
@ NS ns.$zone.
ns A 127.0.0.1
${probe%%.*} A 112.0.0.139
${probe%%.*} A 202.96.128.86
${probe%%.*} AAAA 2409:8000::1
ZONE
cat >"$work/knot/knot.conf" <<CONF
server:
  listen: 127.0.0.1@53
  rundir: $work/knot
database:
  storage: $work/knot
zone:
  - domain: $zone
    file: $work/knot/zone
CONF
knotd -c "$work/knot/knot.conf" >"$work/knot/out" 2>&1 &
echo $! >"$work/knot.pid"
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
for _ in $(seq 1 50); do kdig +short +time=1 @127.0.0.1 "$probe" A >/dev/null 2>&1 && break; sleep 0.1; done

# The collector: nginx from the exchange tests, on the port the agent was
# built with.
NETCHECK_PEERS_PORT=47443 bash "$root/tests/e2e/https_peers.sh" start "$work/peers" >/dev/null
# Trust just the test CA (an inherited SSL_CERT_DIR would add the system's).
unset SSL_CERT_DIR
export SSL_CERT_FILE=$work/peers/ca.pem
agent=$root/build/release/agent/netcheck_loopback
printf '基准测试学校\n\n' >"$work/input"

# The same facts by shell: adapters, routes, the probe through the first
# resolver, the public address, and the report sent as JSON.
cat >"$work/gather.sh" <<'SCRIPT'
#!/bin/bash
read -r school
adapters=$(ip -j addr)
routes=$(ip -4 route)
dns=$(sed -n 's/^nameserver //p' /etc/resolv.conf | head -1)
probe=$(kdig +short @"$dns" "$PROBE" A)
public=$(curl -s --cacert "$SSL_CERT_FILE" https://localhost:47443/api/ip)
body=$(printf '{"school":"%s","public_ip":%s,"routes":"%s","c4_result":"%s","interfaces":%s}' \
  "$school" "${public:-null}" "${routes//$'\n'/ }" "${probe//$'\n'/, }" "${adapters:-null}")
curl -s -o /dev/null -w '%{http_code}\n' --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
  --data-binary "$body" https://localhost:47443/api/client_submit
SCRIPT
chmod +x "$work/gather.sh"
export PROBE=$probe

# Wall time of one run, in microseconds.
time_us() {  # time_us COMMAND...
  local start end
  start=$(date +%s%N)
  "$@" <"$work/input" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

# What a student's machine trusts: the system store, here with the test CA
# added in this namespace only. netcheck reads it as the hashed folder when
# no SSL_CERT_* variable is set; for comparison, the same store as the whole
# bundle (what libcurl would load by default).
bundle=$work/bundle.pem
cat /etc/ssl/certs/ca-certificates.crt "$work/peers/ca.pem" >"$bundle"
mkdir -p "$work/system-certs"
cp -a /etc/ssl/certs/. "$work/system-certs/"
cp "$work/peers/ca.pem" "$work/system-certs/netcheck-test-ca.pem"
openssl rehash "$work/system-certs" 2>/dev/null
mount --bind "$work/system-certs" /etc/ssl/certs

# One checked run of each first: every report must really reach nginx.
for variant in test-ca bundle system; do
  case $variant in
    test-ca) out=$("$agent" <"$work/input") ;;
    bundle) out=$(SSL_CERT_FILE=$bundle "$agent" <"$work/input") ;;
    system) out=$(unset SSL_CERT_FILE; "$agent" <"$work/input") ;;
  esac
  case "$out" in *上报成功*) ;; *) echo "the agent's report did not go through ($variant):"; echo "$out"; exit 1 ;; esac
done
[ "$("$work/gather.sh" <"$work/input")" = 200 ] || { echo "the script's report did not go through"; exit 1; }

# Interleaved, so that a busy machine weighs on every variant alike.
for _ in $(seq 1 "$runs"); do
  time_us "$agent" >>"$work/agent.t"
  time_us "$work/gather.sh" >>"$work/script.t"
  SSL_CERT_FILE=$bundle time_us "$agent" >>"$work/bundle.t"
  (unset SSL_CERT_FILE; time_us "$agent") >>"$work/system.t"
done
agent_us=$(median <"$work/agent.t")
script_us=$(median <"$work/script.t")
bundle_us=$(median <"$work/bundle.t")
store_us=$(median <"$work/system.t")
rss_kb=$(/usr/bin/time -f %M "$agent" <"$work/input" 2>&1 >/dev/null | tail -1)
exe=$root/build/win/agent/netcheck.exe
exe_bytes=$( [ -f "$exe" ] && stat -c %s "$exe" || echo "n/a")

awk -v a="$agent_us" -v s="$script_us" -v b="$bundle_us" -v d="$store_us" -v r="$rss_kb" -v e="$exe_bytes" -v n="$runs" 'BEGIN {
  printf "runs of each:                         %d\n", n
  printf "netcheck (test CA only), median:      %.1f ms\n", a / 1000
  printf "shell script, median:                 %.1f ms\n", s / 1000
  printf "ratio netcheck / script:              %.3f (goal <= 0.200)\n", a / s
  printf "netcheck, whole CA bundle loaded:     %.1f ms\n", b / 1000
  printf "netcheck, system store (hashed dir):  %.1f ms\n", d / 1000
  printf "netcheck peak RSS:                    %.1f MB (goal <= 8)\n", r / 1024
  if (e == "n/a") printf "netcheck.exe size:                    n/a (build/win, the README release build, not built)\n"
  else printf "netcheck.exe size:                    %d bytes, %.2f MB (goal <= 1.2 MB)\n", e, e / 1048576
}'
