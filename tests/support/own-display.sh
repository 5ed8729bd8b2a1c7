#!/usr/bin/env bash
# own-display.sh [-s SERVER-ARGS] COMMAND...: COMMAND on an X server of its
# own (Xvfb), which is stopped when COMMAND ends; COMMAND's exit status.
#
# The server picks its display number itself (-displayfd), at the moment it
# takes it. xvfb-run -a looks for a free number first and starts the server
# on it after: runs started side by side (the suites of a parallel CTest,
# another test command on the same machine) can pick the same number, and
# one of them then fails to start ("Xvfb failed to start", measured: 2 of 30
# runs started 15 at a time).
set -euo pipefail
server_args=(-screen 0 1024x768x24 -nolisten tcp)
if [[ ${1:-} == -s ]]; then
  read -ra server_args <<<"$2"
  shift 2
fi
[[ $# -gt 0 ]] || { echo "usage: own-display.sh [-s SERVER-ARGS] COMMAND..." >&2; exit 2; }

folder=$(mktemp -d "${TMPDIR:-/tmp}/vireo-display.XXXXXX")
xvfb=
stop() {
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

Xvfb "${server_args[@]}" -displayfd 3 3>"$folder/display" >"$folder/log" 2>&1 </dev/null &
xvfb=$!
# The number comes once the server listens; 60 s for a machine whose every
# core is busy.
display=
for _ in $(seq 600); do
  display=$(head -n 1 "$folder/display" 2>/dev/null || true)
  [[ -n $display ]] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $display ]]; then
  echo "own-display.sh: Xvfb did not start: $(tail -n 5 "$folder/log")" >&2
  exit 1
fi
status=0
DISPLAY=:$display "$@" || status=$?
exit "$status"
