#!/usr/bin/env bash
# Plants an include against the layer order in a scratch copy of the tree and
# checks that it is refused, naming the file and the include:
#   layers_test.sh check SOURCE_DIR         by scripts/check-layers.sh;
#   layers_test.sh build SOURCE_DIR CMAKE CXX  by the build (the planted object
#                                           fails to compile, a planted folder
#                                           fails the configure).
# Each refusal has a permitted twin that must pass, so a tree that fails for
# another reason fails the test.
set -uo pipefail
mode=$1
source_dir=$2
scratch=$(mktemp -d /tmp/xr71-layers-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# A fresh copy of what the check and the configure read.
copy_tree() {
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree"
  cp -r "$source_dir/src" "$source_dir/scripts" "$source_dir/CMakeLists.txt" "$scratch/tree/"
}
plant() { mkdir -p "$(dirname "$scratch/tree/$1")" && printf '%s\nint planted_%s;\n' "$2" "$RANDOM" >"$scratch/tree/$1"; }

# file | include line | what the refusal must say ("" = permitted)
cases=(
  'src/PLANTED.cpp|#include "emu/machine.h"|src/PLANTED.cpp (.) includes "emu/machine.h"'
  'src/PLANTED.h|#include "app/program.h"|src/PLANTED.h (.) includes "app/program.h"'
  'src/PLANTED.cpp|#include "platform/ports.h"|'
  'src/platform/planted.cpp|#include "XR71.h"|src/platform/planted.cpp (platform) includes "XR71.h"'
  'src/emu/chip/planted.cpp|#include "app/program.h"|src/emu/chip/planted.cpp (emu/chip) includes "app/program.h"'
  'src/emu/scsi/planted.h|#include "emu/chip/spxr71.h"|src/emu/scsi/planted.h (emu/scsi) includes "emu/chip/spxr71.h"'
  'src/emu/chip/planted.cpp|#include "emu/machine.h"|src/emu/chip/planted.cpp (emu/chip) includes "emu/machine.h"'
  'src/emu/devices/disk/planted.cpp|#include "emu/devices/host/scsi_host.h"|includes "emu/devices/host/scsi_host.h"'
  'src/emu/core/planted.cpp|#include <emu/pc/memory.h>|src/emu/core/planted.cpp (emu/core) includes "emu/pc/memory.h"'
  'src/emu/chip/planted.cpp|#include "emu/scsi/scsi_bus.h"|'
  'src/emu/devices/iscsi/planted.cpp|#include "emu/devices/host/scsi_host.h"|'
  'src/emu/planted.cpp|#include "emu/devices/disk/scsi_disk.h"|'
  'src/app/planted.cpp|#include "../XR71.h"|src/app/planted.cpp (app) includes "../XR71.h" by a relative path'
  'src/emu/pc/planted.cpp|#include "dma8237.h"|src/emu/pc/planted.cpp (emu/pc) includes "dma8237.h"'
  'src/app/planted.cpp|#include "emu/widgets/widget.h"|includes "emu/widgets/widget.h": src/emu/widgets has no place'
  'src/emu/widgets/widget.cpp|#include "emu/core/scheduler.h"|src/emu/widgets/widget.cpp: folder src/emu/widgets has no place'
  'src/tools/planted.cpp|#include "XR71.h"|src/tools/planted.cpp: folder src/tools has no place'
)

check_mode() {
  copy_tree
  if out=$(bash "$scratch/tree/scripts/check-layers.sh" 2>&1); then pass; else fail "the tree as it is: $out"; fi
  local entry file line expect
  for entry in "${cases[@]}"; do
    IFS='|' read -r file line expect <<<"$entry"
    copy_tree
    plant "$file" "$line"
    if out=$(bash "$scratch/tree/scripts/check-layers.sh" 2>&1); then
      if [ -z "$expect" ]; then pass; else fail "$file with $line passed the check"; fi
    elif [ -z "$expect" ]; then
      fail "$file with $line (permitted) was refused: $out"
    elif grep -qF -- "$expect" <<<"$out"; then
      pass
    else
      fail "$file with $line: the refusal does not say '$expect': $out"
    fi
  done
}

# The objects the build makes of a planted file, by the library of its folder.
object_of() {
  case $1 in
    src/PLANTED.cpp) echo CMakeFiles/xr71_bench.dir/bench-src/PLANTED.cpp.o ;;
    src/emu/chip/*) echo "CMakeFiles/xr71_chip.dir/$1.o" ;;
    src/emu/scsi/*) echo "CMakeFiles/xr71_scsi.dir/$1.o" ;;
    src/emu/devices/disk/*) echo "CMakeFiles/xr71_disk.dir/$1.o" ;;
    src/emu/pc/*) echo "CMakeFiles/xr71_pc.dir/$1.o" ;;
  esac
}

configure() {
  "$cmake" -S "$scratch/tree" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER="$cxx" -DXR71_TESTS=OFF -DXR71_BENCHMARKS=OFF -DXR71_SANITIZE=OFF -DXR71_FUZZ=OFF 2>&1
}

build_mode() {
  cmake=$3 cxx=$4
  # One source a folder at a time, all in one tree: each must compile, or not, alone.
  local builds=(
    'src/PLANTED.cpp|#include "emu/machine.h"|emu/machine.h'
    'src/PLANTED.cpp|#include "app/program.h"|app/program.h'
    'src/PLANTED.cpp|#include "platform/ports.h"|'
    'src/emu/chip/planted.cpp|#include "app/program.h"|app/program.h'
    'src/emu/chip/planted.cpp|#include "emu/machine.h"|emu/machine.h'
    'src/emu/chip/planted.cpp|#include "emu/scsi/scsi_bus.h"|'
    'src/emu/scsi/planted.cpp|#include "emu/chip/spxr71.h"|emu/chip/spxr71.h'
    'src/emu/scsi/planted.cpp|#include "emu/pc/dma8237.h"|'
    'src/emu/devices/disk/planted.cpp|#include "emu/devices/host/scsi_host.h"|emu/devices/host/scsi_host.h'
    'src/emu/pc/planted.cpp|#include "emu/scsi/scsi_bus.h"|emu/scsi/scsi_bus.h'
  )
  local entry file line expect out
  copy_tree
  for entry in "${builds[@]}"; do
    IFS='|' read -r file line expect <<<"$entry"
    plant "$file" "$line"
  done
  out=$(configure) || { fail "configure of the planted tree: $out"; return; }
  for entry in "${builds[@]}"; do
    IFS='|' read -r file line expect <<<"$entry"
    plant "$file" "$line"
    if out=$(ninja -C "$scratch/build" "$(object_of "$file")" 2>&1); then
      if [ -z "$expect" ]; then pass; else fail "$file with $line compiled"; fi
    elif [ -z "$expect" ]; then
      fail "$file with $line (permitted) did not compile: $out"
    elif grep -qF -- "$expect" <<<"$out" && grep -qE 'No such file|not found' <<<"$out"; then
      pass
    else
      fail "$file with $line failed, but not at the include: $out"
    fi
  done

  # A folder the order does not name stops the configure.
  copy_tree
  plant src/emu/widgets/widget.cpp '#include "emu/core/scheduler.h"'
  rm -rf "$scratch/build"
  if out=$(configure); then
    fail "a tree with src/emu/widgets configured"
  elif grep -qF 'src/emu/widgets/widget.cpp: src/emu/widgets is in no layer' <<<"$out"; then
    pass
  else
    fail "the configure with src/emu/widgets failed, but does not name it: $out"
  fi
}

case $mode in
  check) check_mode ;;
  build) build_mode "$@" ;;
  *) echo "usage: $0 check|build SOURCE_DIR [CMAKE CXX]" >&2; exit 2 ;;
esac
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
