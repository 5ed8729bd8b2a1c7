#!/usr/bin/env bash
# Takes docs/window-windows.png: the Win32 window (VireoBootLoader.exe of the
# `windows` preset) under wine and Xvfb, upgrading vireo-devsim registered as
# COM5 of the test prefix, photographed when the upgrade has ended.
# Like scripts/screenshot_window.sh it is also a smoke test: the runs fail
# unless the device's record of the window's upgrade, and of its Send fonts
# with the LIRA-17 programmer, are those of the Linux program.
#
#   scripts/screenshot_window_windows.sh              writes docs/window-windows.png
#   OUT=/tmp/w.png scripts/screenshot_window_windows.sh
#
# It is scripts/test-windows.sh's whole-window stage on its own: that script
# builds what is missing, makes the wine prefix and registers the port.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VIREO_WINDOW_PICTURE=${OUT:-$root/docs/window-windows.png} exec bash "$root/scripts/test-windows.sh" --window-runs
