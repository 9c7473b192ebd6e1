#!/usr/bin/env bash
# The desktop's icon files are the program's own icon: made afresh from it
# (dist/icons/make-icons.sh), every size has the same pixels as the file in
# dist/icons/, and the 32 x 32 one is the icon itself.
# Usage: icons_test.sh BUILD_DIR
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")/../.." && pwd)"
command -v convert >/dev/null || { echo "convert is missing (imagemagick)"; exit 77; }
work="$(mktemp -d "${TMPDIR:-/tmp}/mirrovel-icons.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$here/dist/icons/make-icons.sh" "$build" "$work"
for size in 16 24 32 48 64 128 256; do
  convert "$here/dist/icons/mirrovel-$size.png" -depth 8 "rgba:$work/committed"
  convert "$work/mirrovel-$size.png" -depth 8 "rgba:$work/fresh"
  [ "$(stat -c %s "$work/committed")" -eq $((size * size * 4)) ] || { echo "mirrovel-$size.png has the wrong size"; exit 1; }
  cmp -s "$work/committed" "$work/fresh" ||
    { echo "dist/icons/mirrovel-$size.png is not the program's icon; run dist/icons/make-icons.sh BUILD_DIR"; exit 1; }
done
"$build/mirrovel_icon_rgba" > "$work/icon"
cmp -s "$work/icon" <(convert "$here/dist/icons/mirrovel-32.png" -depth 8 rgba:-) || { echo "the 32 x 32 file differs"; exit 1; }
echo "icons match"
