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
  # The libFuzzer targets are built with clang, which takes some C++ that
  # GCC takes and some it does not: building them here keeps the fuzz preset
  # working.
  [ -f build/fuzz/build.ninja ] || cmake --preset fuzz
  cmake --build build/fuzz --target $(basename -s .cpp tests/fuzz/*_fuzzer.cpp)
  exec unshare --net -- "$0" --inside
fi

ip link set lo up
status=0

echo "== Linux tests"
ctest --test-dir build/debug --output-on-failure -j2 || status=1

echo "== Fuzz targets (libFuzzer): the checked-in corpora"
for fuzzer in $(basename -s .cpp tests/fuzz/*_fuzzer.cpp); do
  build/fuzz/$fuzzer -runs=0 tests/fuzz/corpus/$fuzzer >build/fuzz/$fuzzer.log 2>&1 ||
    { cat build/fuzz/$fuzzer.log; echo "$fuzzer failed on its corpus"; status=1; }
done

echo "== Windows tests (Wine)"
export WINEPREFIX=$PWD/build/windows/wineprefix WINEARCH=win64 WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# Debian's wineserver keeps its socket and lock files in a folder that it
# makes under TMPDIR, names in the prefix and never removes, so every new
# prefix left one in /tmp: these runs give it a TMPDIR of their own, removed
# once the last server has ended. Whatever the tests make with mktemp goes
# there too, so it is open to the unprivileged workers of the servers they
# start, as /tmp is.
wine_tmp=$(mktemp -d /tmp/netcheck-wine-XXXXXX)
chmod 755 "$wine_tmp"
export TMPDIR=$wine_tmp
# The prefix is brought up to date first, and every Wine process of that
# set-up (a new prefix starts several that outlive wineboot) has ended and the
# server has written the registry to disk before the first test: no test
# then meets a prefix still being set up, and a test that clones the prefix
# gets a whole one. A loaded machine can make the first wineboot give up;
# one more try.
trap 'wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; rm -rf "$wine_tmp"' EXIT
wineboot -u >/dev/null 2>&1 || wineboot -u >/dev/null 2>&1 || { echo "wineboot failed"; exit 1; }
wineserver -w
[ -s "$WINEPREFIX/system.reg" ] || { echo "the Wine prefix has no registry after wineboot"; exit 1; }
# One wineserver for the whole run, started inside this namespace, with the
# prefix's services started here: started by the first test instead, they
# would hold that test's output open and ctest would wait for them.
wineserver -p
wineboot >/dev/null 2>&1
ctest --test-dir build/windows --output-on-failure || status=1

exit $status
