#!/usr/bin/env bash
# Takes docs/station-page.png (1920x1080) and docs/station-page-phone.png
# (412x915): the live page of a station of four simulated boards on
# pseudo-terminals, one passed, one failed (every flash page refused), one
# still running (slow answers), one port waiting, photographed by chromium
# (headless) while the slow board runs.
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

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

board() {  # VARIABLE NAME, then vireo-devsim's options: VARIABLE gets the board's pty
  local variable=$1 name=$2
  shift 2
  "$devsim" --stay "$@" >"$work/$name" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 50); do [[ -s $work/$name ]] && break; sleep 0.1; done
  printf -v "$variable" '%s' "$(head -1 "$work/$name")"
}
board passing passing
board failing failing --fault 'flash:*:*=nak-checksum'
board running running --fault 'flash:*:*=delayed:250'
# A port where no board answers yet.
board waiting waiting --timeout-s 600 --fault 'version:*:*=no-answer'

cp "$root/samples/demo-v5.fw" "$work/controller-v5.2.fw"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cd "$work"
"$boot" upgrade controller-v5.2.fw --port "$passing" --port "$failing" --port "$running" \
  --port "$waiting" --watch --serve "127.0.0.1:$port" --log shift.csv --operator "M. Novak" >"$work/out" 2>"$work/err" &
pids+=($!)
for _ in $(seq 100); do grep -q "station page at" "$work/err" 2>/dev/null && break; sleep 0.1; done
grep -q "station page at" "$work/err" || { echo "screenshot_station_page: the station did not start:" >&2; cat "$work/err" >&2; exit 1; }
sleep 6  # the passing and failing boards end; the slow one runs on

shoot() {  # FILE WIDTH,HEIGHT
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --timeout=3000 \
    --user-data-dir="$work/browser" --screenshot="$1" --window-size="$2" "http://127.0.0.1:$port/" >/dev/null 2>&1
  [[ -s $1 ]] || { echo "screenshot_station_page: chromium wrote no $1" >&2; exit 1; }
  echo "screenshot_station_page: wrote $1"
}
shoot "$root/docs/station-page.png" 1920,1080
shoot "$root/docs/station-page-phone.png" 412,915
[[ -z ${KEEP_LOG:-} ]] || cp "$work/out" "$KEEP_LOG"
