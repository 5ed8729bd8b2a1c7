#!/usr/bin/env bash
# The test command, again and again, as CI runs it: N runs in a row of
# `bash .ci/run` (CI=true), each in a fresh clone of the current commit, until
# the first failure. Shows that the tests pass every time, not once.
#
#   scripts/repeat-tests.sh N [--cores LIST] [--within MINUTES] [--logs FOLDER]
#
#   --cores LIST   each run pinned to those processors (taskset -c LIST, for
#                  example 0,1 for a 2-core machine); by default all of them
#   --within MIN   a run that passes but takes longer than MIN minutes counts
#                  as a failure (exit status 1)
#   --logs FOLDER  where each run's full log goes (run-1.log, ...); by default
#                  a new folder under build/repeat-tests/ of this checkout
#
# Only the commit is tested: changes not committed are not in the clones (the
# script says so). A passing run's clone is removed; the failing run's is
# kept, with its build folders, and named. After each run: its time, its
# stage table (the test command's last lines; for a failed run, the stage it
# failed in and the log's last lines) and where its log is. Exit
# status: 0 when all N passed, else the failing run's status.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

usage() {
  echo "usage: scripts/repeat-tests.sh N [--cores LIST] [--within MINUTES] [--logs FOLDER]" >&2
  exit 2
}
[[ $# -ge 1 && $1 =~ ^[1-9][0-9]*$ ]] || usage
runs=$1
shift
cores=
within=
logs=
while [[ $# -gt 0 ]]; do
  case $1 in
    --cores) [[ $# -ge 2 && -n $2 ]] || usage; cores=$2; shift 2 ;;
    --within) [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || usage; within=$2; shift 2 ;;
    --logs) [[ $# -ge 2 && -n $2 ]] || usage; logs=$2; shift 2 ;;
    *) usage ;;
  esac
done
pin=()
if [[ -n $cores ]]; then
  command -v taskset >/dev/null || { echo "repeat-tests: no taskset on this system (util-linux)" >&2; exit 2; }
  taskset -c "$cores" true 2>/dev/null || { echo "repeat-tests: --cores $cores: no such processors here" >&2; exit 2; }
  pin=(taskset -c "$cores")
fi

commit=$(git rev-parse HEAD)
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "repeat-tests: changes not committed are not tested; the clones hold $commit"
fi
logs=${logs:-$root/build/repeat-tests/$(date -u +%Y%m%d-%H%M%S)}
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
echo "repeat-tests: $runs runs of commit $(git log -1 --format='%h %s' "$commit" | cut -c1-80)"
echo "repeat-tests: on ${cores:-all $(nproc) processors}${within:+, each run within $within min}; logs in $logs"

clone=
# A run stopped by Ctrl-C leaves no clone behind.
trap '[[ -z $clone ]] || rm -rf "$clone"' EXIT
summary=()
for ((run = 1; run <= runs; run++)); do
  clone=$(mktemp -d "${TMPDIR:-/tmp}/vireo-repeat.XXXXXX")
  log=$logs/run-$run.log
  git clone --quiet --no-hardlinks "$root" "$clone/repo"
  git -C "$clone/repo" checkout --quiet --detach "$commit"
  echo "=== run $run of $runs ($(date -u +%H:%M:%S) UTC, in $clone/repo)"
  start=$SECONDS
  status=0
  (cd "$clone/repo" && CI=true "${pin[@]}" bash .ci/run) >"$log" 2>&1 </dev/null || status=$?
  took=$((SECONDS - start))
  took_text=$(printf '%d min %02d s' $((took / 60)) $((took % 60)))
  # The test command's table: from its heading to its "in all" line.
  sed -n '/^=== time taken, by stage$/,/^in all /p' "$log"
  if ((status != 0)); then
    echo "run $run: FAILED (exit status $status) after $took_text, in the stage" \
      "\"$(grep '^=== ' "$log" | tail -n 1 | cut -c5-)\"; log $log"
    echo "--- the log's last lines"
    tail -n 40 "$log"
    echo "repeat-tests: the clone is kept: $clone/repo"
    clone=
    summary+=("run $run: failed, $took_text")
    printf '%s\n' "${summary[@]}"
    exit "$status"
  fi
  if [[ -n $within ]] && ((took > within * 60)); then
    echo "run $run: passed, but in $took_text, more than the $within min it may take; log $log"
    summary+=("run $run: too slow, $took_text")
    printf '%s\n' "${summary[@]}"
    exit 1
  fi
  echo "run $run: passed in $took_text; log $log"
  summary+=("run $run: passed, $took_text")
  rm -rf "$clone"
  clone=
done
echo "=== repeat-tests: all $runs runs passed (commit ${commit:0:12}, on ${cores:-all $(nproc) processors})"
printf '%s\n' "${summary[@]}"
