#!/usr/bin/env bash
# Takes docs/line-page.png (1920x1080) and docs/line-page-phone.png (412x915):
# the line's page (vireo-boot line) over a throwaway PostgreSQL of its own and
# three stations, each on a host name of its own (a UTS namespace: unshare),
# on boards simulated by vireo-devsim on pseudo-terminals:
#   line-a  3 ports, one board whose EEPROM pages are refused
#   line-b  3 ports, one a bad fixture (every flash page refused: checksum)
#   line-c  2 ports, one board whose answers come damaged; killed (SIGKILL)
#           after a few boards, its last report then made 40 s old: "not
#           reporting"
# photographed by chromium (headless).
#
#   scripts/screenshot_line_page.sh [BUILD_DIR]     programs from a build (default build/release)
#
# Needs chromium, PostgreSQL's server and psql (scripts/packages-tests.txt), unshare.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
boot=$build/cli/vireo-boot
devsim=$build/devsim/vireo-devsim
for f in "$boot" "$devsim"; do
  [[ -x $f ]] || { echo "screenshot_line_page: $f is missing; build it first" >&2; exit 1; }
done
for p in chromium psql unshare; do
  command -v $p >/dev/null || { echo "screenshot_line_page: $p is missing" >&2; exit 1; }
done

work=$(mktemp -d)
# Apart from $work: the server's own user must reach its folder.
pg=$(mktemp -d /tmp/vireo-line-pg.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$root/scripts/throwaway-postgres.sh" stop "$pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$root/scripts/throwaway-postgres.sh" start "$pg" >/dev/null
# shellcheck disable=SC1091
source "$pg/env"
export VIREO_DB_PASSWORD=$VIREO_TEST_DB_PASSWORD XDG_STATE_HOME=$work/state
db=$VIREO_TEST_DB
"$boot" db init --db "$db" >/dev/null

board() {  # NAME BOARDS, then vireo-devsim's options: a fixture port at $work/NAME
  local name=$1 boards=$2
  shift 2
  "$devsim" --link "$work/$name" --boards "$boards" --board-gap-ms 1500 --timeout-s 600 "$@" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [[ -e $work/$name ]] && break; sleep 0.1; done
}
station() {  # HOST PACKAGE PORT...: a station on a host name of its own
  local host=$1 package=$2
  shift 2
  local ports=()
  for p in "$@"; do ports+=(--port "$work/$p"); done
  unshare --user --map-root-user --uts sh -c 'hostname "$0" && exec "$@"' "$host" \
    "$boot" upgrade "$package" "${ports[@]}" --watch --quiet --db "$db" --log "$work/$host.jsonl" \
    --operator "M. Novak" --serial flash:200:4:bcd --serial-counter line-7 --serial-first 20000400 \
    >"$work/$host.out" 2>"$work/$host.err" &
  pids+=($!)
}

cp "$root/samples/demo-v5.fw" "$work/controller-v5.2.fw"
# A board that fails holds its port (it is never restarted): one failure a
# failing port.
for p in a1 a2 b1 b2 c1; do board $p 6; done
board a3 6 --fault 'eeprom:*:*=nak-page'
board b3 6 --fault 'flash:*:*=nak-checksum'
board c2 6 --fault 'flash:1:*=damaged'
station line-a "$work/controller-v5.2.fw" a1 a2 a3
station line-b "$work/controller-v5.2.fw" b1 b2 b3
station line-c "$work/controller-v5.2.fw" c1 c2
killed=${pids[-1]}
sleep 14
kill -KILL "$killed"
sleep 8
PGPASSWORD=$VIREO_TEST_DB_PASSWORD psql -q -h 127.0.0.1 -p "$(sed -n 's/.*Port=\([0-9]*\);.*/\1/p' <<<"$db")" -U vireo vireo \
  -c "UPDATE vireo_station_life SET last_seen = last_seen - interval '40 seconds' WHERE station = 'line-c'" >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$boot" line --db "$db" --serve "127.0.0.1:$port" >"$work/line.out" 2>"$work/line.err" &
pids+=($!)
for _ in $(seq 100); do grep -q "line page at" "$work/line.err" 2>/dev/null && break; sleep 0.1; done
grep -q "line page at" "$work/line.err" || { echo "screenshot_line_page: the line's page did not start:" >&2; cat "$work/line.err" >&2; exit 1; }
sleep 4

# Through chromium's DevTools pipe, so that the picture is taken once the page
# has drawn the line (its first document comes by /events after the load).
shoot() {  # FILE WIDTH HEIGHT MOBILE
  python3 - "$1" "$2" "$3" "$4" "http://127.0.0.1:$port/" "$work/browser" <<'PY'
import base64, json, os, select, subprocess, sys, time
out, width, height, mobile, url, profile = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5], sys.argv[6]
to_browser, from_browser = os.pipe(), os.pipe()
def child():
    os.dup2(to_browser[0], 3)
    os.dup2(from_browser[1], 4)
browser = subprocess.Popen(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                            "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"],
                           pass_fds=(3, 4), preexec_fn=child, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
received, last = b"", 0
def call(method, params, session=None):
    global received, last
    last += 1
    message = {"id": last, "method": method, "params": params}
    if session: message["sessionId"] = session
    os.write(to_browser[1], json.dumps(message).encode() + b"\0")
    deadline = time.time() + 20
    while True:
        while b"\0" in received:
            text, received = received.split(b"\0", 1)
            answer = json.loads(text)
            if answer.get("id") == last: return answer.get("result", {})
        if time.time() > deadline or not select.select([from_browser[0]], [], [], 20)[0]: sys.exit("no answer from chromium")
        received += os.read(from_browser[0], 1 << 20)
try:
    target = call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile}, session)
    call("Page.navigate", {"url": url}, session)
    for _ in range(100):
        value = call("Runtime.evaluate", {"expression": "document.body ? document.body.dataset.updates : '0'", "returnByValue": True}, session)
        if value.get("result", {}).get("value", "0") not in ("0", None): break
        time.sleep(0.1)
    time.sleep(0.5)
    shot = call("Page.captureScreenshot", {"format": "png"}, session)
    with open(out, "wb") as f: f.write(base64.b64decode(shot["data"]))
finally:
    browser.kill()
PY
  [[ -s $1 ]] || { echo "screenshot_line_page: chromium wrote no $1" >&2; exit 1; }
  echo "screenshot_line_page: wrote $1"
}
shoot "${OUT_DIR:-$root/docs}/line-page.png" 1920 1080 0
shoot "${OUT_DIR:-$root/docs}/line-page-phone.png" 412 915 1
[[ -z ${KEEP_STATUS:-} ]] || { curl -s "http://127.0.0.1:$port/status" >"$KEEP_STATUS"; timeout 2 curl -s -N "http://127.0.0.1:$port/events" >"$KEEP_STATUS.events" || true; }
[[ -z ${HOLD:-} ]] || { echo "screenshot_line_page: holding http://127.0.0.1:$port/ for $HOLD s"; sleep "$HOLD"; }
