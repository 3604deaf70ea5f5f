#!/usr/bin/env bash
# Builds xr71 and starts the bench on the emulated machine.  Arguments are
# machine settings (see ./run.sh --help).
set -euo pipefail
cd "$(dirname "$0")"
XR71_DEPS=build scripts/install-deps.sh
# The same build/ as ./test.sh, with every option named so that whatever
# configured it before is overridden (./test.sh names its own in turn).
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DXR71_TESTS=OFF -DXR71_BENCHMARKS=OFF -DXR71_SANITIZE=OFF -DXR71_FUZZ=OFF &&
       cmake --build build --target xr71; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec build/xr71 "$@"
