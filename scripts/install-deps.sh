#!/usr/bin/env bash
# Installs the Debian packages that building and testing xr71 need, when any
# of them is missing.  Set XR71_DEPS=build for what the program alone needs.
set -euo pipefail
# libclang-rt-dev is the runtime (sanitizers, libFuzzer) of the default clang,
# whichever version that is.
build_pkgs=(cmake ninja-build g++ make pkg-config libiscsi-dev nettle-dev)
test_pkgs=(clang libclang-rt-dev googletest libgtest-dev libgmock-dev libbenchmark-dev tgt iproute2
  libiscsi-bin  # real initiators against the portal: iscsi-ls, iscsi-inq, iscsi-readcapacity16, iscsi-test-cu
  sigrok-cli man-db groff-base  # a real decoder reads the waveform; man checks the manual page
  clang-format  # the sources' style (scripts/check-format.sh)
  vde2 nftables)  # two machines in network namespaces: virtual switches, a delayed wire, a partition
pkgs=("${build_pkgs[@]}")
[ "${XR71_DEPS:-all}" = build ] || pkgs+=("${test_pkgs[@]}")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}"
