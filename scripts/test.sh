#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the README's demo
# (scripts/demo.sh, from a clean build folder), the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build, (with clang) a bounded run of every fuzz target (scripts/fuzz.sh), and
# the Windows build under wine (scripts/test-windows.sh), the database's tests
# against a throwaway PostgreSQL server that it starts and stops. Ends with
# the time each stage took.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

times=()
stage_start=$SECONDS
# stage_done NAME: the time since the last stage ended goes to NAME.
stage_done() {
  times+=("$(printf '%-34s %5d s' "$1" $((SECONDS - stage_start)))")
  stage_start=$SECONDS
}

bash scripts/setup.sh build tests windows
stage_done "packages"
jobs=$(nproc)

# A throwaway PostgreSQL for the record database's tests (Linux and Windows),
# stopped and removed at the end whatever happened.
pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/vireo-test-pg.XXXXXX")
# A test that starts a server of its own and is killed (its time-out) cannot
# stop it: those go too, by their folders (test::TempDir's names), when this
# run started them (their DIR/run): another test command running beside this
# one keeps its servers.
VIREO_TEST_RUN="$$-$RANDOM-$(date +%s)"
export VIREO_TEST_RUN
stop_servers() {
  bash scripts/throwaway-postgres.sh stop "$pg_dir" >/dev/null 2>&1 || true
  rm -rf "$pg_dir"
  local pid_file dir
  for pid_file in "${TMPDIR:-/tmp}"/vireo-test-*/data/postmaster.pid; do
    [[ -f $pid_file ]] || continue
    dir=${pid_file%/data/postmaster.pid}
    [[ $(cat "$dir/run" 2>/dev/null) == "$VIREO_TEST_RUN" ]] || continue
    bash scripts/throwaway-postgres.sh stop "$dir" >/dev/null 2>&1 || true
  done
}
trap stop_servers EXIT
echo "=== a throwaway PostgreSQL server for the database's tests"
bash scripts/throwaway-postgres.sh start "$pg_dir"
# shellcheck disable=SC1091
source "$pg_dir/env"
export VIREO_TEST_DB VIREO_TEST_DB_PASSWORD VIREO_TEST_PG_DIR
stage_done "database server"

# The README's first command, as a new user runs it: its own build folder,
# made anew. It fails the test command when it fails.
echo "=== the demo (scripts/demo.sh), from a clean build folder"
rm -rf build/demo
bash scripts/demo.sh
stage_done "demo"

# tsan: ThreadSanitizer over the suites with threads and devices only (its
# build preset names their targets).
for preset in release sanitize tsan; do
  echo "=== $preset build and tests"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  stage_done "$preset build"
  ctest --preset "$preset" -j"$jobs"
  stage_done "$preset tests"
done
# The Debian package of the release build: lintian, and its files in place.
bash scripts/test-package.sh build/release
stage_done "Debian package"

if command -v clang++ >/dev/null 2>&1; then
  # Every fuzz target (fuzz/CMakeLists.txt), a short bounded run each. A crash
  # or a sanitizer report ends the run with a non-zero status.
  echo "=== fuzzing every target for ${VIREO_FUZZ_SECONDS:-20} s each"
  bash scripts/fuzz.sh "${VIREO_FUZZ_SECONDS:-20}"
  stage_done "fuzzing (build and runs)"
fi
# The Windows build (MinGW-w64) and its tests under wine.
bash scripts/test-windows.sh
stage_done "Windows build and tests"

echo "=== time taken, by stage"
printf '%s\n' "${times[@]}"
printf '%-34s %5d s\n' "in all" "$SECONDS"
echo "All tests passed."
