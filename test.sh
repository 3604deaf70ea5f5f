#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the unit, bench
# and end-to-end tests, the same again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a bounded time.  The
# tests run beside a real SCSI target (tgtd, started and stopped by
# scripts/tgtd-fixture.sh) for the iSCSI bridge.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
jobs=$(nproc)
fuzz_seconds=${XR71_FUZZ_SECONDS:-20}

echo "== layer check"
scripts/check-layers.sh

echo "== format check"
scripts/check-format.sh

echo "== release build and tests"
# Every configure names all of its options, so whatever configured build/
# before (./run.sh switches the tests off) is overridden here.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DXR71_TESTS=ON -DXR71_BENCHMARKS=ON -DXR71_SANITIZE=OFF -DXR71_FUZZ=OFF >/dev/null
cmake --build build -j "$jobs"
scripts/tgtd-fixture.sh run ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DXR71_TESTS=ON -DXR71_BENCHMARKS=OFF -DXR71_SANITIZE=ON -DXR71_FUZZ=OFF >/dev/null
cmake --build build-san -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  scripts/tgtd-fixture.sh run ctest --test-dir build-san --output-on-failure --no-tests=error -j "$jobs"

echo "== fuzz targets, ${fuzz_seconds}s each"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DXR71_TESTS=OFF -DXR71_BENCHMARKS=OFF -DXR71_SANITIZE=OFF -DXR71_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
shopt -s nullglob
fuzz_targets=(build-fuzz/fuzz_*)
if [ ${#fuzz_targets[@]} -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
for target in "${fuzz_targets[@]}"; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" 2>&1 | tail -n 4
done
echo "all tests passed"
