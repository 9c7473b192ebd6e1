#!/usr/bin/env bash
# Builds Mirrovel twice and runs the whole test suite on each build: the
# optimised code that users run (RelWithDebInfo, no sanitizers, in
# build-opt/) and a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-test/). Warnings are errors in both. Then the fuzz targets.
# MIRROVEL_LONG_TESTS=1 also runs the long soaks and fuzzing (see README).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" test
jobs="$(nproc)"

# Configures, builds and tests one build directory; the arguments after the
# directory are its CMake options.
suite() {
  local build="$1"
  shift
  echo "== $(basename "$build"): the test suite" >&2
  cmake -S "$root" -B "$build" -DMIRROVEL_TESTS=ON -DCMAKE_CXX_FLAGS=-Werror "$@" >/dev/null
  cmake --build "$build" -j"$jobs"
  (cd "$build" && ctest --output-on-failure -j"$jobs")
}

# Timing, optimisation and uninitialised data can hide from the slow
# instrumented build; memory faults hide from the optimised one.
suite "$root/build-opt" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRROVEL_SANITIZE=OFF
suite "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DMIRROVEL_SANITIZE=ON

# The fuzz targets, built with clang in build-fuzz/: a short run each, ten
# minutes each with MIRROVEL_LONG_TESTS=1.
if [ "${MIRROVEL_LONG_TESTS:-0}" = 1 ]; then fuzz_seconds=600; else fuzz_seconds=15; fi
"$root/fuzz/run.sh" "$fuzz_seconds"
