#!/bin/bash
# Builds the Linux (sanitized debug) and Windows (mingw-w64) targets and runs
# every test: the Linux suite first, then the Windows suite under Wine. All of
# it runs inside a network namespace of its own, so no test can reach beyond
# this machine's loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --inside ]; then
  scripts/install-deps.sh test
  [ -f build/debug/build.ninja ] || cmake --preset debug
  [ -f build/windows/build.ninja ] || cmake --preset windows
  cmake --build build/debug
  cmake --build build/windows
  exec unshare --net -- "$0" --inside
fi

ip link set lo up
status=0

echo "== Linux tests"
ctest --test-dir build/debug --output-on-failure -j2 || status=1

echo "== Windows tests (Wine)"
export WINEPREFIX=$PWD/build/windows/wineprefix WINEARCH=win64 WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# One wineserver for the whole run, started inside this namespace; the prefix
# is brought up to date before the first test so no test waits on it.
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# A loaded machine can make the first wineboot give up; one more try, then
# let the tests tell.
wineboot -u >/dev/null 2>&1 || wineboot -u >/dev/null 2>&1 || echo "wineboot failed; the Windows tests may too"
# In a freshly made prefix, Wine now and then rejects a test CA that was
# just added to its Root store; a test that fails is run once more, in the
# now settled prefix, and fails the run only if it fails again.
ctest --test-dir build/windows --output-on-failure --repeat until-pass:2 || status=1

exit $status
