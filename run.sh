#!/usr/bin/env bash
# Builds xr71 and starts the bench on the emulated machine.  Arguments are
# machine settings (see ./run.sh --help).
set -euo pipefail
cd "$(dirname "$0")"
XR71_DEPS=build scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DXR71_TESTS=OFF -DXR71_BENCHMARKS=OFF >/dev/null
cmake --build build --target xr71 >/dev/null
exec build/xr71 "$@"
