#!/usr/bin/env bash
# Makes the desktop's icon files, dist/icons/mirrovel-N.png, from the
# program's own 32 x 32 icon. ImageMagick's -scale averages the pixels each
# new pixel covers: whole multiples stay crisp, smaller sizes are box-filtered.
# Usage: dist/icons/make-icons.sh BUILD_DIR [OUTPUT_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: make-icons.sh BUILD_DIR [OUTPUT_DIR]}"
out="${2:-$here}"
cmake --build "$build" --target mirrovel_icon_rgba >/dev/null
rgba="$(mktemp)"
trap 'rm -f "$rgba"' EXIT
"$build/mirrovel_icon_rgba" > "$rgba"
for size in 16 24 32 48 64 128 256; do
  # No time stamps or other chunks, so the files depend on the pixels alone.
  convert -size 32x32 -depth 8 "rgba:$rgba" -scale "${size}x${size}" -strip \
    -define png:exclude-chunks=date,time "png32:$out/mirrovel-$size.png"
done
