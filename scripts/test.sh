#!/usr/bin/env bash
# Checks the layering, then builds Mirrovel twice and runs the whole test suite on each build: the
# optimised code that users run (Release, no sanitizers, in build-opt/) and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer (build-test/).
# Then a build to package (build-pkg/: Release, no tests and so no test
# hooks, Debian's hardening flags), installed and packaged. Warnings are
# errors in all three. Then the fuzz targets.
# MIRROVEL_LONG_TESTS=1 also runs the long soaks and fuzzing (see README).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" test
jobs="$(nproc)"

# The layers first, in a moment: no include runs back up, and no code
# outside the door includes an operating-system header.
echo "== the layers" >&2
"$root/scripts/check-layers.sh"

# Configures, builds and tests one build directory; the arguments after the
# directory are its CMake options.
suite() {
  local build="$1"
  shift
  echo "== $(basename "$build"): the test suite" >&2
  cmake -S "$root" -B "$build" -DMIRROVEL_TESTS=ON -DMIRROVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j"$jobs"
  (cd "$build" && ctest --output-on-failure -j"$jobs")
}

# Timing, optimisation and uninitialised data can hide from the slow
# instrumented build; memory faults hide from the optimised one. The
# optimised one is a Release build with GCC, whose -O3 warns where -O2 does
# not.
suite "$root/build-opt" -DCMAKE_BUILD_TYPE=Release -DMIRROVEL_SANITIZE=OFF
suite "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DMIRROVEL_SANITIZE=ON

# The program as a package has it: installed into a temporary root, run from
# there, and packaged as a .deb (tests/dist/), without any test hook.
echo "== build-pkg: install and package" >&2
pkg="$root/build-pkg"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$root" -B "$pkg" -DCMAKE_BUILD_TYPE=Release -DMIRROVEL_TESTS=OFF -DMIRROVEL_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$pkg" -j"$jobs"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$pkg/CMakeCache.txt")"
"$root/tests/dist/install_test.sh" "$pkg" "$version" nohooks
"$root/tests/dist/package_test.sh" "$pkg" "$version" nohooks

# The fuzz targets, built with clang in build-fuzz/: a short run each, ten
# minutes each with MIRROVEL_LONG_TESTS=1.
if [ "${MIRROVEL_LONG_TESTS:-0}" = 1 ]; then fuzz_seconds=600; else fuzz_seconds=15; fi
"$root/fuzz/run.sh" "$fuzz_seconds"
