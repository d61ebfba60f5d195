#!/bin/bash
# Runs the Windows exchange tests under Wine against the peers of
# https_peers.sh: trusts the test CA in the Wine prefix, then runs the
# exchange suite. Wine's certificate check knows no IP addresses, so the
# proxy test needs a host name that is not loopback to our policy and yet
# leads here: collector.netcheck.test, from a hosts file bind-mounted over
# /etc/hosts in a mount namespace of this test's own.
#   windows_https.sh WINE_RUN ADD_TEST_CA_EXE AGENT_TESTS_EXE [GTEST_FILTER]
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  hosts=$(mktemp)
  { cat /etc/hosts; echo "127.0.0.1 collector.netcheck.test"; } >"$hosts"
  unshare --mount -- bash -c 'mount --bind "$0" /etc/hosts && exec bash "$1/https_peers.sh" run bash "$1/windows_https.sh" --inside "${@:2}"' \
    "$hosts" "$here" "$@"
  status=$?
  rm -f "$hosts"
  exit $status
fi

wine_run=$2 add_ca=$3 tests=$4
"$wine_run" "$add_ca" "Z:$NETCHECK_TEST_CA" || { echo "cannot add the test CA to the Wine prefix"; exit 1; }
# The peers' logs are read through drive Z:.
export NETCHECK_TEST_PATH_PREFIX=Z: NETCHECK_TEST_PROXIED_HOST=collector.netcheck.test
exec "$wine_run" "$tests" --gtest_filter="${5:-Ports/Exchange.*}"
