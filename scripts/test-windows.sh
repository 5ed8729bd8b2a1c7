#!/usr/bin/env bash
# The Windows build and its tests under wine (x86-64; the 32-bit build is
# compiled and linked only). scripts/test.sh runs this after the Linux stages.
#
#  1. Builds the `windows` and `windows-i686` presets, and vireo-devsim and
#     vireo-boot of the `release` preset (the device and the reference).
#  2. Makes a wine prefix of its own (build/windows/wineprefix, kept for the
#     next run) and registers COM5 and COM12 as serial ports of it. Each is a
#     link under build/windows/ports that the script points at the pty of
#     the vireo-devsim in use, so the registration stays the same.
#  3. Runs the Windows GoogleTest suites through CTest, with COM12 served by
#     vireo-devsim.
#  4. Runs vireo-boot.exe against vireo-devsim on those ports and compares
#     its log, exit status and the device's record with the Linux program's
#     run of the same case.
#
# The wineserver runs in the foreground of this script's session: a server
# of its own session would take the first pty it opens as its controlling
# terminal and die when that device's simulator ends. It is stopped on every
# exit, and every wine run is under `timeout`.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
jobs=$(nproc)

echo "=== windows build (x86-64 and i686)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686 -j"$jobs"
if [[ ! -x build/release/devsim/vireo-devsim || ! -x build/release/cli/vireo-boot ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target vireo-devsim vireo-boot -j"$jobs"
fi

devsim=$root/build/release/devsim/vireo-devsim
linux_boot=$root/build/release/cli/vireo-boot
win_boot=$root/build/windows/cli/vireo-boot.exe
export WINEPREFIX=$root/build/windows/wineprefix
export WINEDEBUG=-all
# No menu entries, no .NET or Gecko installers in the test prefix.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
ports=$root/build/windows/ports
work=$(mktemp -d "$root/build/windows/e2e.XXXXXX")
device_pids=()

stop_all() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  # The simulators (pty masters) go only after the server has stopped.
  local pid
  for pid in "${device_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${device_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT

echo "=== wine prefix and ports"
timeout 30 wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -w >/dev/null 2>&1 || true
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  timeout 300 wineboot -i </dev/null >/dev/null 2>&1
fi
mkdir -p "$ports"
for com in COM5 COM12; do
  link=$ports/${com,,}
  [[ -e $link || -L $link ]] || ln -s /dev/null "$link"
  timeout 120 wine reg add 'HKLM\Software\Wine\Ports' /v "$com" /t REG_SZ /d "$link" /f </dev/null >/dev/null 2>&1
done
# The ports take effect when the server starts again.
timeout 30 wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -w >/dev/null 2>&1 || true
wineserver -f -p </dev/null >/dev/null 2>&1 &
timeout 120 wine wineboot </dev/null >/dev/null 2>&1

# start_device NAME PORTLINK ARGS...: starts vireo-devsim with its record in
# $work/NAME.record and points the port's link at its pty; DEVICE_PTY and
# DEVICE_PID are set.
start_device() {
  local name=$1 link=$2
  shift 2
  "$devsim" --record "$work/$name.record" --timeout-s 60 "$@" >"$work/$name.devsim" 2>&1 &
  DEVICE_PID=$!
  device_pids+=("$DEVICE_PID")
  local i
  for i in $(seq 100); do
    DEVICE_PTY=$(head -1 "$work/$name.devsim" 2>/dev/null || true)
    [[ $DEVICE_PTY == /dev/* ]] && break
    sleep 0.05
  done
  [[ $DEVICE_PTY == /dev/* ]] || { echo "vireo-devsim did not start: $(cat "$work/$name.devsim")"; exit 1; }
  [[ -z $link ]] || ln -sfn "$DEVICE_PTY" "$link"
}

stop_device() {
  kill "$DEVICE_PID" 2>/dev/null || true
  wait "$DEVICE_PID" 2>/dev/null || true
}

echo "=== windows tests (ctest under wine)"
start_device ctest "$ports/com12" --stay
VIREO_TEST_DEVICE_PORT=COM12 VIREO_TEST_REGISTERED_PORT=COM5 ctest --preset windows -j"$jobs"
stop_device

echo "=== vireo-boot.exe against vireo-devsim"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# same_as_linux NAME COM DEVSIM-ARGS... -- VIREO-BOOT-ARGS...: the same case
# twice, on fresh devices: the Linux program on the pty, then vireo-boot.exe
# on the COM port. Log (with the port's name), exit status and the device's
# record must be the same; stderr too, after the port's name. The Windows
# log's line ends are CRLF.
same_as_linux() {
  local name=$1 com=$2
  shift 2
  local devargs=()
  while [[ $1 != -- ]]; do devargs+=("$1"); shift; done
  shift
  local args=("$@") linux_status=0 win_status=0

  start_device "$name-linux" "" "${devargs[@]}"
  local pty=$DEVICE_PTY
  timeout 60 "$linux_boot" "${args[@]}" --port "$pty" >"$work/$name-linux.out" 2>"$work/$name-linux.err" ||
    linux_status=$?
  stop_device
  sed -i "s#^Port: $pty\$#Port: $com#; s#port $pty:#port $com:#" "$work/$name-linux.out" "$work/$name-linux.err"

  start_device "$name-win" "$ports/${com,,}" "${devargs[@]}"
  timeout 60 wine "$win_boot" "${args[@]}" --port "$com" >"$work/$name-win.out" 2>"$work/$name-win.err" </dev/null ||
    win_status=$?
  stop_device

  if grep -qv $'\r$' "$work/$name-win.out"; then fail "$name: a log line does not end in CRLF"; fi
  sed -i 's/\r$//' "$work/$name-win.out" "$work/$name-win.err"
  [[ $win_status == "$linux_status" ]] || fail "$name: exit status $win_status, Linux $linux_status"
  cmp -s "$work/$name-linux.out" "$work/$name-win.out" ||
    fail "$name: log differs from Linux:"$'\n'"$(diff "$work/$name-linux.out" "$work/$name-win.out")"
  cmp -s "$work/$name-linux.record" "$work/$name-win.record" ||
    fail "$name: device record differs from Linux:"$'\n'"$(diff "$work/$name-linux.record" "$work/$name-win.record" | cut -c1-200)"
  echo "$name: exit $win_status, $(wc -l <"$work/$name-win.out") log lines and the record as on Linux"
}

example=$root/samples/example.fw
same_as_linux worked-upgrade COM5 -- upgrade "$example"
# The worked transcript, and the speed switch as the device saw it.
expected_log=(
  "Reading file..." "The file size was read: 45 bytes." "DeviceID: 5 (05)." "Flash page size: 128."
  "EEPROM page size: 16." "FlashRbf page size: 256." "Connecting...." "Connected." "Port: COM5" "Baudrate: 9600"
  "Reading protocol version..." "Protokol version: 5." "Switching to 115200..." "Connected." "Port: COM5"
  "Baudrate: 115200" "Flash sending..." "   The size of the data to be transmitted.: 8."
  "   Number of pages to send: 1." "   Sending page: 1/1..." "      Wwaiting for confirmation..."
  "   Page sent successfully." "Flash sending is completed successfully..." "Eeprom sending..."
  "   The size of the data to be transmitted.: 8." "   Number of pages to send: 1." "   Sending page: 1/1..."
  "      Wwaiting for confirmation..." "   Page sent successfully." "Eeprom sending is completed successfully..."
  "Flash_rbf sending..." "   The size of the data to be transmitted.: 0." "   Number of pages to send: 0."
  "Device restart ..." "Upgrade completed." "Port disconnected.")
cmp -s <(printf '%s\n' "${expected_log[@]}") "$work/worked-upgrade-win.out" ||
  fail "worked upgrade: transcript:"$'\n'"$(diff <(printf '%s\n' "${expected_log[@]}") "$work/worked-upgrade-win.out")"
[[ ! -s $work/worked-upgrade-win.err ]] || fail "worked upgrade: stderr: $(cat "$work/worked-upgrade-win.err")"
grep -q '^request code=45 .* speed=9600 .*result=version' "$work/worked-upgrade-win.record" ||
  fail "worked upgrade: the version request did not come at 9600 baud"
[[ $(grep -c '^request code=[48]0 .* speed=115200 .*result=accepted' "$work/worked-upgrade-win.record") == 2 ]] ||
  fail "worked upgrade: the pages did not come at 115200 baud"
grep -q '^request code=44 .* speed=115200 .*result=restart' "$work/worked-upgrade-win.record" ||
  fail "worked upgrade: no restart request"

# Resent pages: the "próba" lines are UTF-8 as on Linux.
same_as_linux resent-pages COM5 --fault flash:0:1-2=nak-checksum -- upgrade "$example"
grep -q 'Page checksum error. - próba 2/5.' "$work/resent-pages-win.out" || fail "resent pages: no UTF-8 próba line"

same_as_linux refused-page COM5 --fault flash:0:*=nak-page -- upgrade "$example"
same_as_linux silent-device COM5 --timed-adapter -- upgrade "$example"
same_as_linux font-upload COM12 -- fonts "$root/samples/font-dejavu-mono.bmp"
same_as_linux font-upload-lira17 COM12 --timed-adapter -- fonts "$root/samples/font-dejavu-mono.bmp" --programmer lira17

# A port that does not exist: the log as on Linux, the reason on stderr.
status=0
timeout 60 wine "$win_boot" upgrade "$example" --port COM250 >"$work/missing.out" 2>"$work/missing.err" </dev/null ||
  status=$?
sed -i 's/\r$//' "$work/missing.out" "$work/missing.err"
[[ $status == 1 ]] || fail "missing port: exit status $status"
[[ $(tail -3 "$work/missing.out" | tr '\n' '|') == "Connecting....|Error opening port.|Port disconnected.|" ]] ||
  fail "missing port: log $(cat "$work/missing.out")"
grep -qF 'vireo-boot: port COM250: CreateFile \\.\COM250:' "$work/missing.err" && grep -q '^hint: ' "$work/missing.err" ||
  fail "missing port: stderr $(cat "$work/missing.err")"
echo "missing port: exit $status, $(head -1 "$work/missing.err")"

# The registered ports, in number order, with their drivers' devices.
timeout 60 wine "$win_boot" ports >"$work/ports.out" 2>&1 </dev/null || fail "ports: exit status $?"
sed -i 's/\r$//' "$work/ports.out"
grep -Eq '^COM5 +\\Device\\Serial' "$work/ports.out" && grep -Eq '^COM12 +\\Device\\Serial' "$work/ports.out" &&
  [[ $(grep -n '^COM5 ' "$work/ports.out" | cut -d: -f1) -lt $(grep -n '^COM12 ' "$work/ports.out" | cut -d: -f1) ]] ||
  fail "ports: $(cat "$work/ports.out")"
echo "ports: $(tr '\n' ';' <"$work/ports.out")"

# Ctrl-C during a font upload (wine turns SIGINT into the console's Ctrl-C):
# the page under way ends, nothing more is sent, the port closes, exit 130.
start_device ctrl-c "$ports/com12" --timed-adapter
wine "$win_boot" fonts "$root/samples/font-dejavu-mono.bmp" --programmer lira17 --port COM12 \
  >"$work/ctrl-c.out" 2>"$work/ctrl-c.err" </dev/null &
boot_pid=$!
for _ in $(seq 300); do
  grep -q 'Sending page: 3/62' "$work/ctrl-c.out" 2>/dev/null && break
  sleep 0.1
done
kill -INT "$boot_pid" 2>/dev/null || true
( sleep 30 && kill -KILL "$boot_pid" 2>/dev/null ) &
watchdog=$!
status=0
wait "$boot_pid" || status=$?
kill "$watchdog" 2>/dev/null || true
stop_device
sed -i 's/\r$//' "$work/ctrl-c.out" "$work/ctrl-c.err"
[[ $status == 130 ]] || fail "ctrl-c: exit status $status, not 130"
[[ $(tail -1 "$work/ctrl-c.out") == "Port disconnected." ]] || fail "ctrl-c: last log line $(tail -1 "$work/ctrl-c.out")"
! grep -q 'Fonts sending is completed' "$work/ctrl-c.out" || fail "ctrl-c: the upload was reported done"
grep -q 'interrupted by SIGINT' "$work/ctrl-c.err" || fail "ctrl-c: stderr $(cat "$work/ctrl-c.err")"
echo "ctrl-c: exit $status after $(grep -c 'Sending page' "$work/ctrl-c.out") page(s)"

# Exit statuses without a device, and the same PNG bytes from the same encoder.
for case in "2:inspect" "3:inspect $work/none.fw" "0:inspect $example"; do
  want=${case%%:*} status=0
  read -ra args <<<"${case#*:}"
  timeout 60 wine "$win_boot" "${args[@]}" >/dev/null 2>&1 </dev/null || status=$?
  [[ $status == "$want" ]] || fail "vireo-boot.exe ${case#*:}: exit status $status, not $want"
done
"$linux_boot" font-preview "$root/samples/font-dejavu-mono.bmp" -o "$work/linux.png" >/dev/null
timeout 60 wine "$win_boot" font-preview "$root/samples/font-dejavu-mono.bmp" -o "$work/win.png" >/dev/null 2>&1 </dev/null ||
  fail "font-preview: exit status $?"
cmp -s "$work/linux.png" "$work/win.png" || fail "font-preview: the PNG differs from the Linux one"

if ((failures > 0)); then
  echo "$failures Windows end-to-end checks failed"
  exit 1
fi
echo "Windows tests passed."
