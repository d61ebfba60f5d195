#!/bin/bash
# Installs the Debian packages that a build (run) or the whole test suite
# (test) needs, and only when some are missing.
#   scripts/install-deps.sh run|test
set -euo pipefail

run_packages=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev libssl-dev ca-certificates
  iproute2
  libboost-dev libsqlite3-dev libpq-dev curl sqlite3 libunistring-dev libsimdjson-dev
  nodejs
)
test_packages=(
  "${run_packages[@]}"
  libgtest-dev libgmock-dev googletest
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  util-linux locales python3 time
  nginx tinyproxy microsocks openssl osslsigncode
  knot knot-dnsutils knot-module-geoip bind9 libc-ares-dev
  clang libclang-rt-14-dev
  postgresql wrk
  chromium fonts-wqy-zenhei
)

case "${1:-}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The dashboard's build fetches its chart library with npm; some nodejs
# packages carry npm, Debian's own does not.
if ! command -v npm >/dev/null; then
  echo "Installing: npm"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
