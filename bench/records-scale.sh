#!/usr/bin/env bash
# `vireo-boot records` on a large board log, side by side with a short
# Python script that streams the same file: time and peak memory (max RSS)
# of each, for --summary, a filter, --json and --csv, in one run.
#
#   bench/records-scale.sh [RECORDS] [VIREO_BOOT]
#
# RECORDS: how many records the log holds (400000; 2000000 shows that the
# memory stays the same). VIREO_BOOT: the program (build/release/cli/vireo-boot).
# The log is made once per size in $VIREO_BENCH_DIR (/tmp/vireo-records-bench)
# by bench/records-make-log.py: a busy line's 4 stations, about 850 bytes a
# record, as the board log writes them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
records=${1:-400000}
program=${2:-$here/../build/release/cli/vireo-boot}
dir=${VIREO_BENCH_DIR:-/tmp/vireo-records-bench}
mkdir -p "$dir"
log=$dir/line-$records.jsonl
[ -s "$log" ] || python3 "$here/records-make-log.py" "$records" "$log"

# The Python side: one script, a mode a run, streaming line by line.
cat >"$dir/stream.py" <<'PY'
import collections, csv, json, sys
mode, counts, out = sys.argv[1], collections.Counter(), csv.writer(sys.stdout, lineterminator="\r\n")
for line in open(sys.argv[2], encoding="utf-8", errors="replace"):
    try: r = json.loads(line)
    except ValueError: continue
    if mode == "summary": counts[(r["station"], r["outcome"])] += 1
    elif mode == "filter" and r["station"] == "line3-st2" and r["outcome"] == "failed": sys.stdout.write(line)
    elif mode == "json": sys.stdout.write(json.dumps(r, ensure_ascii=False, separators=(",", ":")) + "\n")
    elif mode == "csv": out.writerow(r.values())
if mode == "summary": print(dict(counts))
PY

measure() {  # prints "SECONDS MAX_RSS_MB"
  /usr/bin/time -f "%e %M" -o "$dir/time" "$@" >/dev/null 2>"$dir/stderr" || { cat "$dir/stderr" >&2; exit 1; }
  awk '{printf "%s %.0f", $1, $2 / 1024}' "$dir/time"
}

size=$(du -m "$log" | cut -f1)
echo "vireo-boot records on $records records ($size MB of JSON lines), $(nproc) cores; $(uname -r)"
printf '%-10s %12s %12s %12s %12s %9s\n' mode "vireo s" "vireo MB" "python s" "python MB" "speed-up"
for mode in summary filter json csv; do
  case $mode in
    summary) args=(--summary) ;;
    filter) args=(--station line3-st2 --outcome failed --json) ;;
    json) args=(--json) ;;
    csv) args=(--csv) ;;
  esac
  read -r vs vm <<<"$(measure "$program" records "$log" "${args[@]}")"
  read -r ps pm <<<"$(measure python3 "$dir/stream.py" "$mode" "$log")"
  printf '%-10s %12s %12s %12s %12s %8.1fx\n' "$mode" "$vs" "$vm" "$ps" "$pm" "$(echo "$ps / $vs" | bc -l)"
done
