#!/usr/bin/env bash
# Takes docs/station-page.png (1920x1080, the screen on the line's wall),
# docs/station-page-1366.png (1366x768) and docs/station-page-phone.png
# (412x915): the live page of a station of four simulated boards on
# pseudo-terminals, each a production line of boards one after the other
# (vireo-devsim --boards) under a fixture's name: one whose boards pass, one
# whose every flash page is refused (its fixture to be checked), one slow
# whose page 10 is refused twice before it goes (a page sent again), one
# where no board answers yet; photographed by chromium (headless) while the
# slow board runs.
#
#   scripts/screenshot_station_page.sh [BUILD_DIR]     programs from a build (default build/release)
#
# Needs chromium (scripts/packages-tests.txt).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
boot=$build/cli/vireo-boot
devsim=$build/devsim/vireo-devsim
for f in "$boot" "$devsim"; do
  [[ -x $f ]] || { echo "screenshot_station_page: $f is missing; build it first" >&2; exit 1; }
done
command -v chromium >/dev/null || { echo "screenshot_station_page: chromium is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/line3.XXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

board() {  # FIXTURE, then vireo-devsim's options: a line of boards at $work/FIXTURE
  local name=$1
  shift
  "$devsim" --link "$work/$name" "$@" >"$work/$name.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 50); do [[ -e $work/$name ]] && break; sleep 0.1; done
}
board fixture-01_left --boards 40 --board-gap-ms 2500
board fixture-02_right --boards 40 --board-gap-ms 1500 --fault 'flash:*:*=nak-checksum'
board fixture-03_rework-bench --boards 40 --board-gap-ms 1500 --fault 'flash:10:1-2=nak-checksum' --fault 'flash:*:*=delayed:120'
# A port where no board answers yet.
board fixture-04_spare --timeout-s 600 --fault 'version:*:*=no-answer'

cp "$root/samples/demo-v5.fw" "$work/controller-v5.2.fw"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cd "$work"
"$boot" upgrade controller-v5.2.fw --port "$work/fixture-01_left" --port "$work/fixture-02_right" \
  --port "$work/fixture-03_rework-bench" --port "$work/fixture-04_spare" --watch --trigger answer --count 20 \
  --serve "127.0.0.1:$port" --log shift.csv --operator "M. Novak" >"$work/out" 2>"$work/err" &
pids+=($!)
for _ in $(seq 100); do grep -q "station page at" "$work/err" 2>/dev/null && break; sleep 0.1; done
grep -q "station page at" "$work/err" || { echo "screenshot_station_page: the station did not start:" >&2; cat "$work/err" >&2; exit 1; }
# Until the slow fixture is on its third board.
for _ in $(seq 600); do
  grep -q "fixture-03_rework-bench: Board 2 passed" "$work/out" && break
  sleep 0.1
done
sleep "${SETTLE:-2}"

shoot() {  # FILE WIDTH,HEIGHT
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --timeout=6000 \
    --user-data-dir="$work/browser" --screenshot="$1" --window-size="$2" "http://127.0.0.1:$port/" >/dev/null 2>&1
  [[ -s $1 ]] || { echo "screenshot_station_page: chromium wrote no $1" >&2; exit 1; }
  echo "screenshot_station_page: wrote $1"
}
out=${OUT_DIR:-$root/docs}
shoot "$out/station-page.png" 1920,1080
shoot "$out/station-page-1366.png" 1366,768
shoot "$out/station-page-phone.png" 412,915
[[ -z ${KEEP_LOG:-} ]] || cp "$work/out" "$KEEP_LOG"
