#!/usr/bin/env bash
# Installs what Mirrovel needs to build and test, when it is missing.
# Usage: scripts/setup.sh [test]
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev libfltk1.3-dev attr)
if [ "${1:-}" = "test" ]; then
  packages+=(xvfb xauth x11-utils xdotool clang libclang-rt-14-dev imagemagick util-linux man-db groff-base
    dpkg-dev desktop-file-utils lintian file binutils btrfs-progs bindfs)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "Mirrovel needs these packages; please run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi
