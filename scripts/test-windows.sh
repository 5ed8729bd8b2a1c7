#!/usr/bin/env bash
# The Windows build and its tests under wine (x86-64; the 32-bit build is
# compiled and linked only). scripts/test.sh runs this after the Linux stages.
#
#  1. Builds the `windows` preset (the suites, the window, vireo-boot.exe and
#     the x64 installer), the window, vireo-boot.exe and the x86 installer of
#     the `windows-i686` preset, and vireo-devsim and vireo-boot of the
#     `release` preset (the device and the reference).
#  2. Makes a wine prefix of its own (build/windows/wineprefix, kept for the
#     next run) and registers COM5 and COM12 as serial ports of it. Each is a
#     link under build/windows/ports that the script points at the pty of
#     the vireo-devsim in use, so the registration stays the same.
#  3. Runs the Windows GoogleTest suites through CTest, with COM12 served by
#     vireo-devsim; the window's form test among them, on the script's X
#     server.
#  4. Runs vireo-boot.exe against vireo-devsim on those ports and compares
#     its log, exit status and the device's record with the Linux program's
#     run of the same case.
#  5. Runs the whole window: xdotool picks the port, clicks Upgrade (and Send
#     fonts with the LIRA-17 programmer), types the file into the open-file
#     dialog; the device's record must be the Linux program's for the same
#     case. The window is photographed after the upgrade
#     (build/windows/window-windows.png).
#  6. Installs the x64 installer silently into a folder of the prefix, checks
#     its files, shortcut and uninstall entry, starts the installed window,
#     and uninstalls it silently: nothing may be left. The x86 installer is
#     checked to be a 32-bit program (it cannot run here).
#
#   scripts/test-windows.sh                 all of it
#   scripts/test-windows.sh --window-runs   steps 1 (window only), 2 and 5; the
#                                           picture goes to $VIREO_WINDOW_PICTURE
#                                           (scripts/screenshot_window_windows.sh)
#   scripts/test-windows.sh --suites [CTEST-ARGS...]
#                                           steps 1 (the x86-64 build only), 2
#                                           and 3, CTest given CTEST-ARGS too
#                                           (-R REGEX, --repeat until-fail:N,
#                                           -j N: a hunt for a flaky case)
#
# The whole script runs on one X server of its own (Xvfb; it starts itself
# under tests/support/own-display.sh), so that every wine program, the wineserver's services included, has
# the same display. The wineserver runs in the foreground of this script's
# session: a server of its own session would take the first pty it opens as
# its controlling terminal and die when that device's simulator ends. It is
# stopped on every exit, and every wine run is under `timeout`.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
jobs=$(nproc)
window_runs_only=false
suites_only=false
ctest_args=()
[[ ${1:-} == --window-runs ]] && window_runs_only=true
if [[ ${1:-} == --suites ]]; then
  suites_only=true
  ctest_args=("${@:2}")
fi
if [[ -z ${VIREO_WINDOWS_XVFB:-} ]]; then
  export VIREO_WINDOWS_XVFB=1
  # An X server that picks its own free display: xvfb-run -a can pick the
  # number another run beside this one is taking, and fail to start.
  exec bash "$root/tests/support/own-display.sh" -s '-screen 0 1024x768x24 -nolisten tcp' \
    bash "$root/scripts/test-windows.sh" "$@"
fi

if $window_runs_only; then
  echo "=== windows build (the window)"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j"$jobs" --target VireoBootLoader
elif $suites_only; then
  echo "=== windows build (x86-64, the suites)"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j"$jobs" --target all
else
  echo "=== windows build (x86-64 and i686, with the installers)"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j"$jobs" --target all installer
  # The 32-bit build: only what its installer holds.
  cmake --preset windows-i686 >/dev/null
  cmake --build --preset windows-i686 -j"$jobs" --target installer
fi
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
app_pids=()
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

stop_all() {
  local pid
  for pid in "${app_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  # The simulators (pty masters) go only after the server has stopped.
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
# Wine's own default for its windows (a form test that was stopped may have
# left its setting behind; see below).
timeout 120 wine reg delete 'HKCU\Software\Wine\X11 Driver' /v Managed /f </dev/null >/dev/null 2>&1 || true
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

# interrupt_and_wait PID: Ctrl-C (SIGINT) to a program under wine, then its
# exit status in `status`; a program that has not ended 30 s later is killed.
interrupt_and_wait() {
  local pid=$1 watchdog
  kill -INT "$pid" 2>/dev/null || true
  ( sleep 30 && kill -KILL "$pid" 2>/dev/null ) &
  watchdog=$!
  status=0
  wait "$pid" || status=$?
  kill "$watchdog" 2>/dev/null || true
}

if ! $window_runs_only; then

echo "=== windows tests (ctest under wine)"
start_device ctest "$ports/com12" --stay
# With no window manager on the X server, every window that wine leaves to
# one waits two seconds for it when hidden or closed: for the form test, which
# opens a window a case, wine manages its windows itself. (The whole-window
# runs below keep wine's default, where the X window is the client area.)
x11_key='HKCU\Software\Wine\X11 Driver'
timeout 120 wine reg add "$x11_key" /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
ctest_status=0
VIREO_TEST_DEVICE_PORT=COM12 VIREO_TEST_REGISTERED_PORT=COM5 ctest --preset windows -j"$jobs" "${ctest_args[@]}" ||
  ctest_status=$?
timeout 120 wine reg delete "$x11_key" /v Managed /f </dev/null >/dev/null 2>&1
stop_device
((ctest_status == 0)) || exit "$ctest_status"
if $suites_only; then
  echo "Windows suites passed."
  exit 0
fi

echo "=== vireo-boot.exe against vireo-devsim"

# same_as_linux NAME COM DEVSIM-ARGS... -- VIREO-BOOT-ARGS...: the same case
# on fresh devices: the Linux program on the pty, then vireo-boot.exe on the
# COM port. Log (with the port's name), exit status and the device's record
# must be the same. The Windows log's line ends are CRLF. Each case runs
# twice: with a device that answers at once, as behind a virtual COM port
# (wine's, com0com, a USB device; NAME-at-once), and at the pace of a real
# line (NAME). vireo-boot.exe takes a COM port for a line that keeps its time
# until an answer shows otherwise.
same_as_linux() {
  local name=$1 com=$2
  shift 2
  # A device that reads nothing back answers nothing: one way is enough.
  [[ " $* " == *" --timed-adapter "* ]] || same_as_linux_at "$name-at-once" "$com" "$@"
  local devargs=()
  while [[ $1 != -- ]]; do devargs+=("$1"); shift; done
  shift
  same_as_linux_at "$name" "$com" "${devargs[@]}" --line-time -- "$@"
}

same_as_linux_at() {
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
# Nothing on stderr but, at most, the slow-adapter hint: wine passes a COM
# port's bytes on by polling, and on a busy machine its answers can come more
# than the hint's 8 ms after their line time, as behind a slow USB adapter.
grep -v '^hint: the answers on COM5 came ' "$work/worked-upgrade-win.err" >"$work/worked-upgrade-win.err-other" || true
[[ ! -s $work/worked-upgrade-win.err-other ]] || fail "worked upgrade: stderr: $(cat "$work/worked-upgrade-win.err")"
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

# Signed packages: keys and signatures made by minisign on Linux; the same
# lines, exit statuses and device records as the Linux program's. A refused
# file leaves the device's record empty.
minisign -G -W -p "$work/maker.pub" -s "$work/maker.key" >/dev/null
cp "$example" "$work/signed.fw"
minisign -S -s "$work/maker.key" -m "$work/signed.fw" -t "example v5 release" >/dev/null
cp "$work/signed.fw" "$work/changed.fw"
cp "$work/signed.fw.minisig" "$work/changed.fw.minisig"
printf '\x07' | dd of="$work/changed.fw" bs=1 seek=20 conv=notrunc status=none
same_as_linux signed-good COM5 -- upgrade "$work/signed.fw" --public-key "$work/maker.pub"
grep -q '^Signature: good, key [0-9A-F]\{1,16\}, "example v5 release"$' "$work/signed-good-win.out" ||
  fail "signed package: no good signature line"
same_as_linux signed-changed COM5 -- upgrade "$work/changed.fw" --public-key "$work/maker.pub"
same_as_linux unsigned-required COM5 -- upgrade "$example" --public-key "$work/maker.pub" --require-signature
for name in signed-changed-win unsigned-required-win; do
  ! grep -q '^request' "$work/$name.record" || fail "$name: the device heard a request"
done
verify_status=0
timeout 60 wine "$win_boot" verify "$work/signed.fw" --public-key "$(tail -1 "$work/maker.pub")" </dev/null \
  >"$work/verify.out" 2>"$work/verify.err" || verify_status=$?
[[ $verify_status == 0 ]] && grep -q '^Signature: good' "$work/verify.out" ||
  fail "vireo-boot.exe verify: exit $verify_status: $(cat "$work/verify.out" "$work/verify.err")"
verify_status=0
timeout 60 wine "$win_boot" verify "$work/changed.fw" --public-key "$work/maker.pub" </dev/null \
  >"$work/verify.out" 2>"$work/verify.err" || verify_status=$?
[[ $verify_status == 3 ]] && grep -q 'does not match its signature' "$work/verify.err" ||
  fail "vireo-boot.exe verify of a changed package: exit $verify_status: $(cat "$work/verify.err")"

# The line's database from vireo-boot.exe: wine's odbc32 passes every call to
# this machine's unixODBC and its PostgreSQL driver, reaching the throwaway
# server of scripts/test.sh (VIREO_TEST_DB). One board gets one serial number;
# the record and the number are read back from the database with psql, the
# number from the device's flash too.
if [[ -n ${VIREO_TEST_DB:-} ]]; then
  db_part() { tr ';' '\n' <<<"$VIREO_TEST_DB" | sed -n "s/^$1=//Ip" | head -1; }
  db_psql() {
    PGPASSWORD=$VIREO_TEST_DB_PASSWORD psql -X -q -At -v ON_ERROR_STOP=1 -h "$(db_part Server)" \
      -p "$(db_part Port)" -U "$(db_part Uid)" "$@"
  }
  db_name=vireo_windows_$$
  db_psql -d "$(db_part Database)" -c "CREATE DATABASE $db_name"
  db_connection=$(sed "s/Database=[^;]*;/Database=$db_name;/I" <<<"$VIREO_TEST_DB")
  db_status=0
  VIREO_DB_PASSWORD=$VIREO_TEST_DB_PASSWORD timeout 60 wine "$win_boot" db init --db "$db_connection" \
    </dev/null >"$work/db-init.out" 2>"$work/db-init.err" || db_status=$?
  [[ $db_status == 0 ]] || fail "vireo-boot.exe db init: exit $db_status: $(cat "$work/db-init.err")"
  start_device db-serial "$ports/com5"
  db_status=0
  VIREO_DB_PASSWORD=$VIREO_TEST_DB_PASSWORD timeout 120 wine "$win_boot" upgrade "$example" --port COM5 \
    --db "$db_connection" --serial flash:0:4:bcd --serial-counter windows --serial-first 20261217 \
    --log "$(winepath -w "$work/db-journal.jsonl")" </dev/null >"$work/db-serial.out" 2>"$work/db-serial.err" ||
    db_status=$?
  stop_device
  [[ $db_status == 0 ]] || fail "vireo-boot.exe --db --serial: exit $db_status: $(cat "$work/db-serial.err")"
  db_record=$(db_psql -d "$db_name" -c "SELECT serial || ' ' || outcome || ' ' || port FROM vireo_records")
  [[ $db_record == "20261217 passed COM5" ]] || fail "vireo-boot.exe --db: the database holds '$db_record'"
  db_number=$(db_psql -d "$db_name" -c "SELECT \"value\" || ' ' || state FROM vireo_serials")
  [[ $db_number == "20261217 committed" ]] || fail "vireo-boot.exe --serial: the counter holds '$db_number'"
  grep -q '^region code=40 first=0 .* data=20261217' "$work/db-serial.record" ||
    fail "vireo-boot.exe --serial: the device's flash does not begin with the number"
  # The line's page of the Windows build over the same database: the
  # station (this machine's name) with its one board, the board found by its
  # serial number; Ctrl-C ends it with 0.
  line_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  VIREO_DB_PASSWORD=$VIREO_TEST_DB_PASSWORD wine "$win_boot" line --db "$db_connection" \
    --serve "127.0.0.1:$line_port" </dev/null >"$work/line.out" 2>"$work/line.err" &
  line_pid=$!
  line_status=
  for _ in $(seq 300); do
    line_status=$(curl -s -m 5 "http://127.0.0.1:$line_port/status" || true)
    [[ $line_status == *'"state":"ok"'* ]] && break
    sleep 0.1
  done
  [[ $line_status == *'"passed":1'* && $line_status == *'"name":"COM5"'* ]] ||
    fail "vireo-boot.exe line: /status is '$line_status': $(cat "$work/line.err")"
  line_found=$(curl -s -m 20 "http://127.0.0.1:$line_port/records?serial=20261217" || true)
  [[ $line_found == *'"serial":"20261217"'* ]] || fail "vireo-boot.exe line: /records?serial= is '$line_found'"
  line_charts=$(curl -s -m 5 "http://127.0.0.1:$line_port/page.js" | grep -c createElementNS || true)
  ((line_charts > 0)) || fail "vireo-boot.exe line: no page script"
  interrupt_and_wait "$line_pid"
  [[ $status == 0 ]] || fail "vireo-boot.exe line: exit status $status after Ctrl-C: $(cat "$work/line.err")"
  echo "vireo-boot.exe line: the station and its board over the database, exit $status"
  db_psql -d "$(db_part Database)" -c "DROP DATABASE $db_name WITH (FORCE)" || true
fi

# A device that answers at once on a COM port: its answers show that the port
# does not keep line time, and --trace says so once; forced on, the check
# refuses the first page's answer; the setting beside vireo-boot.exe forces it
# as the option does, and a wrong value refuses the run.
line_time_run() {
  local name=$1 want=$2 program=$3
  shift 3
  local status=0
  start_device "$name" "$ports/com5"
  timeout 60 wine "$program" upgrade "$example" --port COM5 "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null ||
    status=$?
  stop_device
  sed -i 's/\r$//' "$work/$name.out" "$work/$name.err"
  [[ $status == "$want" ]] || fail "$name: exit status $status, not $want: $(cat "$work/$name.err")"
}
line_time_run line-time-trace 0 "$win_boot" --trace
grep -qx 'trace: an answer came sooner than the line could carry it: this port does not keep line time, and answers are no longer checked against it in this run' \
  "$work/line-time-trace.err" || fail "line-time trace: no line saying that the check is off"
# (Which answer shows it, the version answer or a page's, depends on how
# quickly wine passes it on; the tests of the answer count pin that down.)
[[ $(grep -c 'does not keep line time' "$work/line-time-trace.err") == 1 ]] || fail "line-time trace: said more than once"
line_time_run line-time-on 1 "$win_boot" --line-time-check on
grep -qx '   Answers out of step: an answer came for no request.' "$work/line-time-on.out" &&
  [[ $(tail -2 "$work/line-time-on.out" | tr '\n' '|') == "Flash sending error.|Port disconnected.|" ]] ||
  fail "line-time check on: log $(cat "$work/line-time-on.out")"
line_time_folder=$work/line-time-setting
mkdir -p "$line_time_folder"
cp "$win_boot" "$line_time_folder/vireo-boot.exe"
printf '[Ports]\r\nLineTimeCheck=On\r\n' >"$line_time_folder/VireoBootLoader.ini"
line_time_run line-time-setting-on 1 "$line_time_folder/vireo-boot.exe"
line_time_run line-time-option-first 0 "$line_time_folder/vireo-boot.exe" --line-time-check auto
printf '[Ports]\r\nLineTimeCheck=sometimes\r\n' >"$line_time_folder/VireoBootLoader.ini"
line_time_run line-time-setting-wrong 2 "$line_time_folder/vireo-boot.exe"
grep -q '^vireo-boot: \[Ports\] LineTimeCheck=sometimes in .*VireoBootLoader.ini is not auto, on or off; nothing was sent to the device$' \
  "$work/line-time-setting-wrong.err" || fail "line-time setting: stderr $(cat "$work/line-time-setting-wrong.err")"
[[ ! -s $work/line-time-setting-wrong.record ]] || ! grep -q '^request ' "$work/line-time-setting-wrong.record" ||
  fail "line-time setting: a wrong value sent a request"
echo "line-time check: a port that answers at once shows itself; on: out of step; the setting and the option as asked"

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
interrupt_and_wait "$boot_pid"
stop_device
sed -i 's/\r$//' "$work/ctrl-c.out" "$work/ctrl-c.err"
[[ $status == 130 ]] || fail "ctrl-c: exit status $status, not 130"
[[ $(tail -1 "$work/ctrl-c.out") == "Port disconnected." ]] || fail "ctrl-c: last log line $(tail -1 "$work/ctrl-c.out")"
! grep -q 'Fonts sending is completed' "$work/ctrl-c.out" || fail "ctrl-c: the upload was reported done"
grep -q 'interrupted by SIGINT' "$work/ctrl-c.err" || fail "ctrl-c: stderr $(cat "$work/ctrl-c.err")"
echo "ctrl-c: exit $status after $(grep -c 'Sending page' "$work/ctrl-c.out") page(s)"

# A second Ctrl-C makes the run hurry (a wait for the device ends at once),
# but skips nothing: the run still ends as interrupted, with the same status,
# "Port disconnected." last, and the board's record in the board log.
start_device ctrl-c-twice "$ports/com12" --timed-adapter
wine "$win_boot" fonts "$root/samples/font-dejavu-mono.bmp" --programmer lira17 --port COM12 \
  --log "$work/ctrl-c-twice.jsonl" >"$work/ctrl-c-twice.out" 2>"$work/ctrl-c-twice.err" </dev/null &
boot_pid=$!
for _ in $(seq 300); do
  grep -q 'Sending page: 3/62' "$work/ctrl-c-twice.out" 2>/dev/null && break
  sleep 0.1
done
kill -INT "$boot_pid" 2>/dev/null || true
sleep 0.05
interrupt_and_wait "$boot_pid"
stop_device
sed -i 's/\r$//' "$work/ctrl-c-twice.out" "$work/ctrl-c-twice.err"
[[ $status == 130 ]] || fail "second ctrl-c: exit status $status, not 130"
[[ $(tail -1 "$work/ctrl-c-twice.out") == "Port disconnected." ]] ||
  fail "second ctrl-c: last log line $(tail -1 "$work/ctrl-c-twice.out")"
! grep -q 'Fonts sending is completed' "$work/ctrl-c-twice.out" || fail "second ctrl-c: the upload was reported done"
record=$(cat "$work/ctrl-c-twice.jsonl" 2>/dev/null || true)
for field in '"outcome":"interrupted"' '"exit":130' '"command":"fonts"' '"port":"COM12"'; do
  [[ $record == *"$field"* ]] || fail "second ctrl-c: the record lacks $field: $record"
done
[[ $(wc -l <"$work/ctrl-c-twice.jsonl") == 1 ]] || fail "second ctrl-c: not one record: $record"
echo "second ctrl-c: exit $status, port closed, its record written"

# The production station: two boards one after the other on COM5, noticed by
# their answers (--count 2), each with its record in the board log; then the
# Enter trigger with the LIRA-17 programmer, one board a line of stdin.
start_device station "$ports/com5" --line-time --boards 2 --board-gap-ms 1500
status=0
timeout 120 wine "$win_boot" upgrade "$example" --watch --count 2 --port COM5 --log "$work/station.jsonl" \
  --operator "Ann K." >"$work/station.out" 2>"$work/station.err" </dev/null || status=$?
stop_device
sed -i 's/\r$//' "$work/station.out" "$work/station.err"
[[ $status == 0 ]] || fail "station: exit status $status: $(cat "$work/station.err")"
[[ $(grep -c '^COM5: Board [12] passed' "$work/station.out") == 2 ]] ||
  fail "station: result lines $(grep 'Board' "$work/station.out" | tr '\n' ';')"
[[ $(tail -1 "$work/station.out") == "Station: 2 passed, 0 failed, 0 interrupted." ]] ||
  fail "station: last line $(tail -1 "$work/station.out")"
for board in 1 2; do
  record=$(sed -n "${board}p" "$work/station.jsonl")
  for field in "\"board\":$board," '"port":"COM5"' '"operator":"Ann K."' '"outcome":"passed"' '"regions_sent":3' \
      '"protocol_version":5' '"command":"upgrade"' '"device":"\\Device\\Serial'; do
    [[ $record == *"$field"* ]] || fail "station: record $board lacks $field: $record"
  done
done
[[ $(wc -l <"$work/station.jsonl") == 2 ]] || fail "station: $(wc -l <"$work/station.jsonl") records, not 2"
echo "station: exit $status, 2 boards, 2 records"

start_device station-enter "$ports/com12" --timed-adapter --stay
status=0
printf '\n' | timeout 120 wine "$win_boot" fonts "$root/samples/font-dejavu-mono.bmp" --programmer lira17 --watch \
  --port COM12 >"$work/station-enter.out" 2>"$work/station-enter.err" || status=$?
stop_device
sed -i 's/\r$//' "$work/station-enter.out" "$work/station-enter.err"
[[ $status == 0 ]] || fail "station, enter: exit status $status: $(cat "$work/station-enter.err")"
grep -q '^COM12: Board 1 passed' "$work/station-enter.out" ||
  fail "station, enter: no result line: $(tail -3 "$work/station-enter.out" | tr '\n' ';')"
[[ $(tail -1 "$work/station-enter.out") == "Station: 1 passed, 0 failed, 0 interrupted." ]] ||
  fail "station, enter: last line $(tail -1 "$work/station-enter.out")"
echo "station, enter: exit $status, 1 board"

# The station's live page: vireo-boot.exe --watch --serve on COM5, its
# /status read from Linux (wine's sockets are the machine's) once the board
# has passed; Ctrl-C then ends the station.
# The page's port is the system's pick (port 0), read back from the line
# that names the page: a free port looked for first can be taken by another
# program before the station listens on it.
start_device station-page "$ports/com5" --stay
wine "$win_boot" upgrade "$example" --watch --port COM5 --serve "127.0.0.1:0" \
  >"$work/station-page.out" 2>"$work/station-page.err" </dev/null &
boot_pid=$!
page_status=
page_port=
for _ in $(seq 300); do
  [[ -n $page_port ]] ||
    page_port=$(sed -n 's#^vireo-boot: station page at http://127\.0\.0\.1:\([0-9]*\)/.*#\1#p' "$work/station-page.err")
  if [[ -z $page_port ]]; then
    sleep 0.2
    continue
  fi
  page_status=$(python3 - "$page_port" <<'PY' 2>/dev/null || true
import json, sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:%s/status" % sys.argv[1], timeout=2) as answer:
    doc = json.load(answer)
port = doc["ports"][0]
print(doc["passed"], doc["failed"], port["name"], port["state"], port["last_end"], doc["device_id"], doc["file"])
PY
)
  [[ $page_status == "1 0 "* ]] && break
  sleep 0.2
done
interrupt_and_wait "$boot_pid"
stop_device
sed -i 's/\r$//' "$work/station-page.out" "$work/station-page.err"
[[ $page_status == "1 0 COM5 leaving passed 5 $example" ]] ||
  fail "station page: /status said '$page_status'; stderr $(cat "$work/station-page.err")"
[[ -n $page_port ]] && grep -qF "vireo-boot: station page at http://127.0.0.1:$page_port/" "$work/station-page.err" ||
  fail "station page: stderr $(cat "$work/station-page.err")"
[[ $status == 0 ]] || fail "station page: exit status $status: $(cat "$work/station-page.err")"
echo "station page: /status from Linux: $page_status; exit $status"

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

# File names that no ANSI code page holds whole, from the wide command line:
# the package under its own name is read (never a best-fit "Lodz.fw" beside
# it), a missing one is named in UTF-8, a picture is written under its name.
names=$work/"Łódź файл"
mkdir -p "$names"
cp "$example" "$names/Łódź.fw"
printf 'not a package' >"$names/Lodz.fw"
status=0
timeout 60 wine "$win_boot" inspect "$names/Łódź.fw" >"$work/names.out" 2>&1 </dev/null || status=$?
[[ $status == 0 ]] || fail "file names: inspect Łódź.fw: exit status $status: $(cat "$work/names.out")"
status=0
timeout 60 wine "$win_boot" inspect "$names/файл.fw" >"$work/names.out" 2>&1 </dev/null || status=$?
sed -i 's/\r$//' "$work/names.out"
[[ $status == 3 ]] && grep -qF "Error: [Cannot open file $names/файл.fw]." "$work/names.out" ||
  fail "file names: a missing файл.fw: exit status $status: $(cat "$work/names.out")"
timeout 60 wine "$win_boot" font-preview "$root/samples/font-dejavu-mono.bmp" -o "$names/Łódź.png" >/dev/null 2>&1 </dev/null ||
  fail "file names: font-preview -o Łódź.png: exit status $?"
cmp -s "$work/linux.png" "$names/Łódź.png" || fail "file names: Łódź.png is not the picture"
echo "file names: Łódź.fw read, файл.fw named in UTF-8, Łódź.png written"

fi # the suites and vireo-boot.exe

echo "=== the window under wine, driven by xdotool"
win_app=$root/build/windows/app/win32/VireoBootLoader.exe
picture=${VIREO_WINDOW_PICTURE:-$root/build/windows/window-windows.png}
# A package of protocol version 5 with the device's page sizes, long enough
# at the pace of a real line (--line-time) to watch: 512 flash pages of 128
# bytes, 4 EEPROM pages and 8 flash_rbf pages.
/usr/bin/python3 - "$work/window.fw" <<'PY'
import struct, sys, zlib
def region(kind, data):
    return bytes([kind]) + struct.pack("<I", len(data)) + data
body = bytes([0]) + struct.pack("<BIII", 5, 128, 16, 256)
body += region(1, bytes((i * 7) & 0xFF for i in range(65536)))
body += region(2, bytes(range(64)))
body += region(3, bytes(0xA5 for _ in range(2048)))
open(sys.argv[1], "wb").write(body + b"\xff" + struct.pack("<I", zlib.crc32(body)))
PY

# window_run NAME COMMAND FILE PROGRAMMER PHOTO DEVSIM-ARGS...: the case run by
# the Linux program on a fresh device (the reference record), then by the
# window on COM5: xdotool types COM5 into the port box, picks the programmer
# (rs485 or lira17), clicks the command's button (upgrade or fonts) and types
# the file's path into the open-file dialog. The device's records must be
# the same. PHOTO yes: the window is photographed when the command has ended.
window_run() {
  local name=$1 command=$2 file=$3 programmer=$4 photo=$5
  shift 5
  local devargs=("$@") status=0

  start_device "$name-linux" "" "${devargs[@]}"
  timeout 120 "$linux_boot" "$command" "$file" --port "$DEVICE_PTY" --programmer "$programmer" --quiet \
    >"$work/$name-linux.out" 2>&1 || status=$?
  stop_device

  start_device "$name-win" "$ports/com5" "${devargs[@]}" --trace
  local device=$DEVICE_PID folder=$work/$name-app caption="Vireo $name"
  mkdir -p "$folder"
  cp "$win_app" "$folder/VireoBootLoader.exe"
  printf '[Settings]\r\nFormCaption=%s\r\n' "$caption" >"$folder/VireoBootLoader.ini"
  timeout 300 wine "$folder/VireoBootLoader.exe" </dev/null >"$work/$name.app" 2>&1 &
  local app=$!
  app_pids+=("$app")
  local window
  window=$(timeout 60 xdotool search --sync --onlyvisible --name "^$caption\$" | head -n1) || true
  if [[ -z $window ]]; then
    fail "$name: the window did not appear"
    kill "$app" 2>/dev/null || true
    stop_device
    return
  fi
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$window")"
  # Places in the client area, which Panel fills: the controls anchored
  # right follow the client's width beyond the designed 364.
  local dw=$((WIDTH - 364))
  at() { xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1; }
  sleep 0.5
  at 50 30
  xdotool key End shift+Home
  xdotool type --delay 20 COM5
  [[ $programmer == lira17 ]] && at 30 87
  local title
  if [[ $command == upgrade ]]; then
    at $((240 + dw + 61)) 36
    title="Open firmware"
  else
    at 300 12
    title="Open font"
  fi
  local dialog
  dialog=$(timeout 30 xdotool search --sync --onlyvisible --name "^$title\$" | head -n1) || true
  if [[ -z $dialog ]]; then
    fail "$name: no \"$title\" dialog"
    kill "$app" 2>/dev/null || true
    stop_device
    return
  else
    sleep 0.5
    xdotool type --delay 10 "Z:${file//\//\\}"
    xdotool key Return
  fi
  # An upgrade ends with the restart request, which ends the device; the
  # font's last page is 1643, after which the device is stopped.
  local i
  for i in $(seq 1200); do
    if [[ $command == upgrade ]]; then
      kill -0 "$device" 2>/dev/null || break
    else
      grep -q 'page=1643 ' "$work/$name-win.devsim" && { sleep 2; break; }
    fi
    sleep 0.1
  done
  stop_device
  if [[ $photo == yes ]]; then
    # The window at rest after the command: its whole log to the last line,
    # the bar full. (A picture taken while the log scrolls can catch the
    # window half drawn.)
    sleep 1
    import -window root "$work/root.png"
    mkdir -p "$(dirname "$picture")"
    convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$picture"
  fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true

  grep -q '^region ' "$work/$name-win.record" 2>/dev/null || fail "$name: the device received no region"
  cmp -s "$work/$name-linux.record" "$work/$name-win.record" ||
    fail "$name: device record differs from the Linux program's:"$'\n'"$(diff "$work/$name-linux.record" "$work/$name-win.record" 2>&1 | cut -c1-200 | head -20)"
  echo "$name: the window's run: $(grep -c '^request ' "$work/$name-win.record" 2>/dev/null) requests (Linux program: exit status $status)"
}

window_run window-upgrade upgrade "$work/window.fw" rs485 yes --line-time
grep -q '^request code=44 .*result=restart' "$work/window-upgrade-win.record" 2>/dev/null ||
  fail "window upgrade: no restart request"
# The same with a device that answers at once, as behind a virtual COM port.
window_run window-upgrade-at-once upgrade "$work/window.fw" rs485 no
grep -q '^request code=44 .*result=restart' "$work/window-upgrade-at-once-win.record" 2>/dev/null ||
  fail "window upgrade, answers at once: no restart request"
window_run window-fonts-lira17 fonts "$root/samples/font-dejavu-mono.bmp" lira17 no --timed-adapter
[[ -s $picture ]] && echo "picture of the window: $picture"

if ! $window_runs_only; then
  echo "=== installers"
  x64_setup=$root/build/windows/VireoBootLoader-$(sed -n 's/^project(VireoBootLoader VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-setup-x64.exe
  x86_setup=${x64_setup/build\/windows\//build\/windows-i686\/}
  x86_setup=${x86_setup/-x64.exe/-x86.exe}
  # PE machine of each: x86-64 (8664) and i386 (14c).
  machine() { /usr/bin/python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(4096); o=struct.unpack_from("<I",d,0x3c)[0]; print("%x" % struct.unpack_from("<H",d,o+4)[0])' "$1"; }
  [[ -s $x64_setup && $(machine "$x64_setup") == 8664 ]] || fail "installer: $x64_setup is missing or not an x86-64 program"
  [[ -s $x86_setup && $(machine "$x86_setup") == 14c ]] || fail "installer: $x86_setup is missing or not a 32-bit program"
  [[ $(machine "$win_app") == 8664 && $(machine "$root/build/windows-i686/app/win32/VireoBootLoader.exe") == 14c ]] ||
    fail "installer: the windows are not built for their systems"

  target=$WINEPREFIX/drive_c/vireo-setup-test
  rm -rf "$target"
  uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VireoBootLoader'
  timeout 120 wine "$x64_setup" /S /D=C:\\vireo-setup-test </dev/null >/dev/null 2>&1 || fail "installer: exit status $?"
  for f in VireoBootLoader.exe vireo-boot.exe VireoBootLoader.ini.example README.md uninstall.exe; do
    [[ -s $target/$f ]] || fail "installer: $f was not installed"
  done
  cmp -s "$target/VireoBootLoader.exe" "$win_app" || fail "installer: the installed window is not the built one"
  cmp -s "$target/README.md" README.md || fail "installer: README.md differs"
  shortcuts() { find "$WINEPREFIX/drive_c/users" -name 'Vireo Boot Loader.lnk' 2>/dev/null; }
  [[ -n $(shortcuts) ]] || fail "installer: no Start-menu shortcut"
  timeout 60 wine reg query "$uninstall_key" /v UninstallString </dev/null 2>/dev/null | grep -qi 'vireo-setup-test\\uninstall.exe' ||
    fail "installer: no uninstall entry in Add/Remove Programs"
  status=0
  timeout 60 wine "$target/vireo-boot.exe" inspect "$root/samples/example.fw" </dev/null >/dev/null 2>&1 || status=$?
  [[ $status == 0 ]] || fail "installer: the installed vireo-boot.exe inspect: exit status $status"
  # The installed window, with no settings file: the default caption.
  timeout 120 wine "$target/VireoBootLoader.exe" </dev/null >/dev/null 2>&1 &
  app=$!
  app_pids+=("$app")
  timeout 60 xdotool search --sync --onlyvisible --name '^KR-70 Boot Loader$' >/dev/null || fail "installer: the installed window did not appear"
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  # A reinstall without /D= goes into the earlier install's folder: the
  # missing file comes back there, and the default folder is never made.
  rm -f "$target/README.md"
  timeout 120 wine "$x64_setup" /S </dev/null >/dev/null 2>&1 || fail "reinstall: exit status $?"
  [[ -s $target/README.md ]] || fail "reinstall: did not go into the earlier install's folder"
  default_dirs=$(find "$WINEPREFIX/drive_c/users" -path '*/Programs/Vireo Boot Loader' 2>/dev/null)
  [[ -z $default_dirs ]] || fail "reinstall: made a second folder: $default_dirs"
  # The uninstaller copies itself away and returns at once.
  timeout 60 wine "$target/uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "uninstaller: exit status $?"
  for i in $(seq 300); do [[ -e $target ]] || break; sleep 0.1; done
  [[ ! -e $target ]] || fail "uninstaller: left $(find "$target" | tr '\n' ' ')"
  [[ -z $(shortcuts) ]] || fail "uninstaller: left the shortcut"
  if timeout 60 wine reg query "$uninstall_key" </dev/null >/dev/null 2>&1; then fail "uninstaller: left the uninstall entry"; fi
  echo "installers: $(basename "$x64_setup") installed, started and uninstalled; $(basename "$x86_setup") built"
fi

if ((failures > 0)); then
  echo "$failures Windows end-to-end checks failed"
  exit 1
fi
echo "Windows tests passed."
