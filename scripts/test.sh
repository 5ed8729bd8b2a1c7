#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, (with clang) a bounded
# run of the package-reader fuzzer, and the Windows build under wine
# (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
jobs=$(nproc)

for preset in release sanitize; do
  echo "=== $preset build and tests"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done

if command -v clang++ >/dev/null 2>&1; then
  echo "=== fuzzing the package reader for ${VIREO_FUZZ_SECONDS:-20} s"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target fuzz_package_reader -j"$jobs"
  corpus=build/fuzz/corpus
  mkdir -p "$corpus"
  cp samples/*.fw "$corpus"/
  # A crash or a sanitizer report ends the run with a non-zero status.
  build/fuzz/fuzz/fuzz_package_reader -max_total_time="${VIREO_FUZZ_SECONDS:-20}" -print_final_stats=0 \
    -artifact_prefix=build/fuzz/ "$corpus" 2>build/fuzz/fuzz.log || { tail -40 build/fuzz/fuzz.log; exit 1; }
  tail -1 build/fuzz/fuzz.log
fi
# The Windows build (MinGW-w64) and its tests under wine.
bash scripts/test-windows.sh
echo "All tests passed."
