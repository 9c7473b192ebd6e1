#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each one for a
# while over its seed corpus (fuzz/corpus/<target>/, never written to; new
# inputs go to build-fuzz/corpus/<target>/). A finding stops the script with
# the input saved under build-fuzz/artifacts/.
# Usage: fuzz/run.sh [seconds per target, default 20]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
build="$root/build-fuzz"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
mkdir -p "$build/artifacts"
for target in ini_fuzz state_line_fuzz; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  log="$build/$target.log"
  echo "fuzzing $target for ${seconds}s" >&2
  if ! "$build/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/$target-" "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "$target found a failure; the input is in $build/artifacts/" >&2
    exit 1
  fi
  grep -E "^#[0-9]+ *DONE" "$log" || tail -n 1 "$log"
done
