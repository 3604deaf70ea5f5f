#!/usr/bin/env bash
# Fails when a source under src/ includes a header of a layer it must not
# know, includes by a relative path, or lies in a folder that has no place in
# the order.  The order, lowest first (CMakeLists.txt builds the same one):
#   platform;  the bench (src/*.cpp, XR71.h) above it;
#   emu/core, emu/pc, emu/scsi, then emu/chip and the devices, then the
#   machine (the files of src/emu itself);
#   app above every layer.
# Each folder names the folders whose headers it may include.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A may_include=(
  [platform]="platform"
  [.]=". platform"
  [emu/core]="emu/core"
  [emu/pc]="emu/core emu/pc"
  [emu/scsi]="emu/core emu/pc emu/scsi"
  [emu/chip]="emu/core emu/pc emu/scsi emu/chip"
  [emu/devices/disk]="emu/core emu/pc emu/scsi emu/devices/disk"
  [emu/devices/host]="emu/core emu/pc emu/scsi emu/devices/host"
  [emu/devices/iscsi]="emu/core emu/pc emu/scsi emu/devices/host emu/devices/iscsi"
  [emu]="emu/core emu/pc emu/scsi emu/chip emu/devices/disk emu/devices/host emu/devices/iscsi emu"
  [app]=". platform emu/core emu/pc emu/scsi emu/chip emu/devices/disk emu/devices/host emu/devices/iscsi emu app"
)

status=0
fail() {
  echo "layer check: $*" >&2
  status=1
}

folder_of() {
  local dir=${1%/*}
  [[ $dir == "$1" ]] && dir=.
  echo "$dir"
}

check_file() {
  local file=$1 folder line target target_folder
  folder=$(folder_of "$file")
  if [[ -z ${may_include[$folder]+set} ]]; then
    fail "src/$file: folder src/$folder has no place in the layer order (add it to scripts/check-layers.sh and CMakeLists.txt)"
    return
  fi
  # Quoted includes, and bracketed ones that name a header of a layer.
  while IFS= read -r line; do
    if [[ $line =~ \"([^\"]*)\" ]]; then
      target=${BASH_REMATCH[1]}
    elif [[ $line =~ \<([^\>]*)\> ]]; then
      target=${BASH_REMATCH[1]}
      [[ $target =~ ^(XR71\.h|platform/|emu/|app/) ]] || continue
    else
      continue
    fi
    if [[ $target =~ (^|/)\.\.?/ ]]; then
      fail "src/$file ($folder) includes \"$target\" by a relative path; name it from src/"
      continue
    fi
    target_folder=$(folder_of "$target")
    if [[ -z ${may_include[$target_folder]+set} ]]; then
      fail "src/$file ($folder) includes \"$target\": src/$target_folder has no place in the layer order"
    elif ! [[ " ${may_include[$folder]} " == *" $target_folder "* ]]; then
      fail "src/$file ($folder) includes \"$target\" ($target_folder), which is not below it"
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include' "$file" || true)
}

while IFS= read -r -d '' file; do
  check_file "${file#./}"
done < <(find . -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.cxx' -o -name '*.c' \
  -o -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.inc' \) -print0 | sort -z)

if [ "$status" -eq 0 ]; then echo "layer check: every include points down a layer"; fi
exit "$status"
