#!/bin/bash
# Builds netcheck for Linux and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
[ -f build/release/build.ninja ] || cmake --preset release -DNETCHECK_BUILD_TESTS=OFF
cmake --build build/release --target netcheck
exec build/release/agent/netcheck
