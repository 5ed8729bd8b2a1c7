#!/usr/bin/env bash
# Installs what is missing, builds, and upgrades a simulated device: starts
# vireo-devsim on a pseudo-terminal, runs vireo-boot upgrade on the sample
# package against it, then shows what the device received.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Only what the command line and the simulated device need (no window, no
# tests): scripts/packages-build.txt, the `demo` preset.
bash scripts/setup.sh build
work=$(mktemp -d)
sim=
trap 'if [[ -n "$sim" ]]; then kill "$sim" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
# Each target is one compilation unit (the preset), so every file of a target
# meets every other: a name that two files both keep to themselves fails here.
# The compiler's words are shown only when the build fails.
if ! { cmake --preset demo && cmake --build --preset demo -j"$(nproc)" --target vireo-boot vireo-devsim; } >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "demo.sh: the build failed (above: the end of its output)" >&2
  exit 1
fi

bin=build/demo

# --line-time: the device answers only after the bytes' time on a real line.
"$bin/devsim/vireo-devsim" --record "$work/device.txt" --line-time --timeout-s 60 >"$work/devsim.out" &
sim=$!
for _ in $(seq 100); do [[ -s "$work/devsim.out" ]] && break; sleep 0.05; done
port=$(head -n1 "$work/devsim.out")

echo "== vireo-boot upgrade samples/demo-v5.fw --port $port"
status=0
"$bin/cli/vireo-boot" upgrade samples/demo-v5.fw --port "$port" || status=$?
wait "$sim" || true
echo
echo "== What the device received (its record, page data cut short)"
sed -E 's/(data=[0-9A-F]{32})[0-9A-F]+/\1.../' "$work/device.txt"
echo
echo "vireo-boot exit status: $status"
exit "$status"
