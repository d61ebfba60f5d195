#!/bin/bash
# Runs the Windows exchange tests under Wine against the peers that
# https_peers.sh started (their ports are in our environment): first trusts
# the test CA in the Wine prefix, then runs the exchange suite.
#   windows_https.sh WINE_RUN ADD_TEST_CA_EXE AGENT_TESTS_EXE
set -u
wine_run=$1 add_ca=$2 tests=$3
"$wine_run" "$add_ca" "Z:$NETCHECK_TEST_CA" || { echo "cannot add the test CA to the Wine prefix"; exit 1; }
# The peers' logs are read through drive Z:.
export NETCHECK_TEST_PATH_PREFIX=Z:
exec "$wine_run" "$tests" --gtest_filter='Ports/Exchange.*'
