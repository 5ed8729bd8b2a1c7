#!/usr/bin/env bash
# Builds the fuzz preset (clang) and runs every libFuzzer target it holds
# (build/fuzz/fuzz/fuzz_*) for SECONDS each, one after another. Each target
# keeps its own corpus in build/fuzz/corpus-NAME, started from the sample
# files its NAME.seeds names (samples/*.fw for the package reader, samples/*.bmp
# for the font sheet), and writes what it finds (crash-*, leak-*, timeout-*,
# oom-*) to build/fuzz/findings-NAME/.
#
#   scripts/fuzz.sh SECONDS [LIBFUZZER-OPTION...]
#
# Prints, for each target, the executions and the findings; exits 1 when any
# target found something, 2 on a wrong command line.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ || "$1" -eq 0 ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [LIBFUZZER-OPTION...]" >&2
  exit 2
fi
seconds=$1
shift

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target vireo_fuzz_targets -j"$(nproc)" >/dev/null

shopt -s nullglob
targets=()
for program in build/fuzz/fuzz/fuzz_*; do
  [[ -f "$program" && -x "$program" ]] && targets+=("$program")
done
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz.sh: no fuzz targets were built in build/fuzz/fuzz" >&2
  exit 1
fi

failed=0
for program in "${targets[@]}"; do
  name=$(basename "$program")
  corpus=build/fuzz/corpus-${name#fuzz_}
  findings=build/fuzz/findings-${name#fuzz_}
  log=build/fuzz/${name}.log
  mkdir -p "$corpus" "$findings"
  if [[ -f "$program.seeds" ]]; then
    while read -r pattern; do
      [[ -n "$pattern" ]] || continue
      for seed in $pattern; do cp -n "$seed" "$corpus"/; done
    done <"$program.seeds"
  fi
  before=$(ls "$findings" | wc -l)
  status=0
  "$program" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" "$@" "$corpus" \
    >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(( $(ls "$findings" | wc -l) - before ))
  printf '%-24s %12s executions in %s s, %d finding(s)' "$name" "${runs:-?}" "$seconds" "$found"
  if [[ $status -ne 0 || $found -gt 0 ]]; then
    failed=1
    printf ' (exit status %d, log %s)\n' "$status" "$log"
    tail -30 "$log" >&2
  else
    printf '\n'
  fi
done
exit $failed
