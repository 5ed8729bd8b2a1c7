#!/usr/bin/env bash
# Takes docs/window.png: VireoBootLoader under Xvfb, upgrading vireo-devsim,
# photographed in the middle of the flash transfer. The run is also a smoke
# test of a build or of the installed package: it fails unless the simulated
# device receives the whole upgrade and its restart request.
#
#   scripts/screenshot_window.sh [BUILD_DIR]      programs from a build (default build/release)
#   scripts/screenshot_window.sh --installed      programs from /usr/bin (the Debian package)
#   OUT=/tmp/w.png scripts/screenshot_window.sh   another output file
#
# Needs Xvfb (scripts/packages-tests.txt) and, for this script only, xdotool
# to press the button and answer the file dialog; it installs xdotool when
# missing. The picture is taken with python3-pil's ImageGrab.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
out=${OUT:-$root/docs/window.png}

if [[ ${1:-} == --installed ]]; then
  program=/usr/bin/VireoBootLoader
  devsim=/usr/bin/vireo-devsim
else
  build=${1:-$root/build/release}
  program=$build/app/qt/VireoBootLoader
  devsim=$build/devsim/vireo-devsim
fi
for f in "$program" "$devsim"; do
  [[ -x $f ]] || { echo "screenshot_window: $f is missing; build it first" >&2; exit 1; }
done

if ! command -v xdotool >/dev/null; then
  sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends xdotool >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The simulated device, answering at the pace of a real line so that the
# transfer lasts long enough to be photographed.
"$devsim" --line-time --timeout-s 60 >"$work/devsim.out" 2>"$work/devsim.err" &
devsim_pid=$!
pids+=("$devsim_pid")
for _ in $(seq 100); do [[ -s $work/devsim.out ]] && break; sleep 0.1; done
pty=$(head -n1 "$work/devsim.out")
[[ -n $pty ]] || { echo "screenshot_window: vireo-devsim did not start" >&2; cat "$work/devsim.err" >&2; exit 1; }

# The program reads its settings beside its executable: a copy of it gets a
# settings file that pins COM1 to the device's pty.
cp "$program" "$work/VireoBootLoader"
printf '[Settings]\nFormCaption=KR-70 Boot Loader\n[Ports]\nCOM1=%s\n' "$pty" >"$work/VireoBootLoader.ini"

# A package of protocol version 5 with the device's page sizes: 512 flash
# pages of 128 bytes, 4 EEPROM pages and 8 flash_rbf pages.
/usr/bin/python3 - "$work/demo.fw" <<'PY'
import struct, sys, zlib
def region(kind, data):
    return bytes([kind]) + struct.pack("<I", len(data)) + data
body = bytes([0]) + struct.pack("<BIII", 5, 128, 16, 256)
body += region(1, bytes((i * 7) & 0xFF for i in range(65536)))
body += region(2, bytes(range(64)))
body += region(3, bytes(0xA5 for _ in range(2048)))
open(sys.argv[1], "wb").write(body + b"\xff" + struct.pack("<I", zlib.crc32(body)))
PY

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 640x520x24 -nolisten tcp >/dev/null 2>&1 &
pids+=("$!")
export DISPLAY=$display
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

QT_QPA_PLATFORM=xcb "$work/VireoBootLoader" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
window=$(xdotool search --sync --onlyvisible --name '^KR-70 Boot Loader$' | head -n1)
# Without a window manager the window lands where the program put it; move it
# to a known place.
xdotool windowmove --sync "$window" 20 20
sleep 0.5

click() { # x y inside the window
  xdotool mousemove --window "$window" "$1" "$2" click 1
}
# Port box: type COM1. Then Upgrade, and the file into the dialog's name field.
click 50 30
xdotool key --window "$window" ctrl+a
xdotool type --delay 20 COM1
click 300 36
dialog=$(xdotool search --sync --onlyvisible --name '^Open firmware$' | head -n1)
sleep 0.5
xdotool windowactivate --sync "$dialog" 2>/dev/null || xdotool windowfocus --sync "$dialog"
xdotool type --delay 10 "$work/demo.fw"
xdotool key Return

# Into the flash region: the log fills, the bar moves.
sleep 2.5
geometry=$(xdotool getwindowgeometry --shell "$window")
eval "$geometry"
mkdir -p "$(dirname "$out")"
/usr/bin/python3 - "$display" "$X" "$Y" "$WIDTH" "$HEIGHT" "$out" <<'PY'
import sys
from PIL import ImageGrab
display, x, y, w, h, out = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=display).save(out, optimize=True)
PY

# The device ends by itself when the restart request arrives.
for _ in $(seq 600); do kill -0 "$devsim_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$devsim_pid" 2>/dev/null; then
  echo "screenshot_window: the upgrade did not reach the restart request" >&2
  exit 1
fi
wait "$devsim_pid" || { echo "screenshot_window: vireo-devsim failed" >&2; cat "$work/devsim.err" >&2; exit 1; }
echo "screenshot_window: $out (the simulated device was upgraded)"
