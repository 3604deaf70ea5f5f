#!/usr/bin/env bash
# Fails when a C++ source of the repository departs from .clang-format, and
# names each file; `scripts/check-format.sh --fix` rewrites them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$format" -i -- "${files[@]}"
  exit 0
fi
status=0
for file in "${files[@]}"; do
  if ! "$format" --dry-run -Werror -- "$file" >/dev/null 2>&1; then
    echo "format check: $file departs from .clang-format (scripts/check-format.sh --fix rewrites it)" >&2
    status=1
  fi
done
if [ "$status" -eq 0 ]; then echo "format check: every source follows .clang-format"; fi
exit "$status"
