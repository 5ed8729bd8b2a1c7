#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build, (with clang) a bounded run of every fuzz target (scripts/fuzz.sh), and
# the Windows build under wine (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh build tests windows
jobs=$(nproc)

# tsan: ThreadSanitizer over the suites with threads and devices only (its
# build preset names their targets).
for preset in release sanitize tsan; do
  echo "=== $preset build and tests"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done
# The Debian package of the release build: lintian, and its files in place.
bash scripts/test-package.sh build/release

if command -v clang++ >/dev/null 2>&1; then
  # Every fuzz target (fuzz/CMakeLists.txt), a short bounded run each. A crash
  # or a sanitizer report ends the run with a non-zero status.
  echo "=== fuzzing every target for ${VIREO_FUZZ_SECONDS:-20} s each"
  bash scripts/fuzz.sh "${VIREO_FUZZ_SECONDS:-20}"
fi
# The Windows build (MinGW-w64) and its tests under wine.
bash scripts/test-windows.sh
echo "All tests passed."
