#!/usr/bin/env bash
# Builds Mirrovel with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite. MIRROVEL_LONG_TESTS=1 also runs the long soaks
# and fuzzing (see README).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" test
build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DMIRROVEL_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"

# The fuzz targets, built with clang in build-fuzz/: a short run each, ten
# minutes each with MIRROVEL_LONG_TESTS=1.
if [ "${MIRROVEL_LONG_TESTS:-0}" = 1 ]; then fuzz_seconds=600; else fuzz_seconds=15; fi
"$root/fuzz/run.sh" "$fuzz_seconds"
