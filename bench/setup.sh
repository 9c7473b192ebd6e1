#!/usr/bin/env bash
# Installs the peer tools the benchmarks compare Mirrovel with, and what the
# file-system scenarios need (btrfs-progs for the reflink image, bindfs for the
# FUSE mount), when they are missing: as root with apt-get, otherwise it prints
# the sudo line and fails.
set -euo pipefail
packages=(unison rclone rsync time btrfs-progs bindfs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "The benchmarks compare with these packages; please run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
