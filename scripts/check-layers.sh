#!/usr/bin/env bash
# Fails when a source includes a header of a layer it must not know:
#   the bench (src/*.cpp, XR71.h) knows only the platform;
#   the platform knows only itself;
#   the emulator knows only itself;
#   the program (src/app) may know every layer.
set -euo pipefail
cd "$(dirname "$0")/../src"
status=0
check() {
  local layer=$1 allowed=$2
  shift 2
  local file line target
  for file in "$@"; do
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%\"*}
      if ! [[ $target =~ $allowed ]]; then
        echo "layer check: src/$file ($layer) includes \"$target\"" >&2
        status=1
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
  done
}
shopt -s nullglob globstar
check bench '^(XR71\.h|platform/[^/]+\.h)$' *.cpp *.h
check platform '^platform/[^/]+\.h$' platform/*.cpp platform/*.h
check emu '^emu/' emu/**/*.cpp emu/**/*.h
check app '^(XR71\.h|platform/|emu/|app/)' app/*.cpp app/*.h
if [ "$status" -eq 0 ]; then echo "layer check: every include points down a layer"; fi
exit "$status"
