#!/usr/bin/env bash
# Long runs of the fault-schedule property test on the real clock: N random
# packages, each upgraded against the simulated device with a random fault
# schedule, from the seed SEED. Prints the runs, the successes, the false
# successes (an upgrade reported done while the device lacks a page; must be
# 0) and the longest run's time. Exits 1 when any run broke safety or liveness.
#
#   scripts/fuzz-faults.sh N SEED
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ $# -ne 2 || ! "$1" =~ ^[0-9]+$ || "$1" -eq 0 || ! "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz-faults.sh N SEED" >&2
  exit 2
fi

cmake --preset release >/dev/null
cmake --build --preset release --target upgrade_fault_schedule_tests -j"$(nproc)" >/dev/null

program=$(find build/release -type f -name upgrade_fault_schedule_tests -perm -u+x | head -n 1)
if [[ -z "$program" ]]; then
  echo "fuzz-faults.sh: upgrade_fault_schedule_tests was not built" >&2
  exit 1
fi
start=$SECONDS
status=0
VIREO_FAULT_RUNS=$1 VIREO_FAULT_SEED=$2 VIREO_FAULT_REAL_CLOCK=1 "$program" --gtest_brief=1 || status=$?
echo "wall time $((SECONDS - start)) s"
exit "$status"
