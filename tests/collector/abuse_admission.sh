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
# Small send buffers, so an answer waits on its reader rather than sitting
# whole in the kernel (this namespace only).
sysctl -qw net.ipv4.tcp_wmem="4096 16384 65536"
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec python3 "$(dirname "$0")/abuse_admission.py" "$@"
