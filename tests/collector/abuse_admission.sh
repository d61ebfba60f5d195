#!/bin/bash
# Admission under abuse (abuse_admission.py has the cases), in a network
# namespace of its own so the loopback tuning and the attackers' addresses
# touch nothing else.
#   abuse_admission.sh COLLECTOR SEED
set -u
if [ "${ABUSE_ADMISSION_NETNS:-}" != 1 ]; then
  exec env ABUSE_ADMISSION_NETNS=1 unshare --net -- bash "$0" "$@"
fi
ip link set lo up || { echo "FAIL: no loopback in the namespace"; exit 1; }
# IPv6 clients: thirteen attackers from one /64 and a newcomer from another.
for i in 1 2 3 4 5 6 7 8 9 a b c d; do ip -6 addr add "fd00::$i/64" dev lo nodad; done
ip -6 addr add fd01::9/64 dev lo nodad
# Small send buffers, so an answer waits on its reader rather than sitting
# whole in the kernel (this namespace only).
sysctl -qw net.ipv4.tcp_wmem="4096 16384 65536"
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec python3 "$(dirname "$0")/abuse_admission.py" "$@"
