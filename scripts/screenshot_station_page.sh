#!/usr/bin/env bash
# Takes docs/station-page.png (1920x1080, the screen on the line's wall),
# docs/station-page-1366.png (1366x768), docs/station-page-phone.png
# (412x915) and, the station killed, docs/station-page-lost.png
# (1920x1080): the live page of a station of four simulated boards on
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
station=$!
pids+=($station)
for _ in $(seq 100); do grep -q "station page at" "$work/err" 2>/dev/null && break; sleep 0.1; done
grep -q "station page at" "$work/err" || { echo "screenshot_station_page: the station did not start:" >&2; cat "$work/err" >&2; exit 1; }
# Until the slow fixture is on its third board.
for _ in $(seq 600); do
  grep -q "fixture-03_rework-bench: Board 2 passed" "$work/out" && break
  sleep 0.1
done
sleep "${SETTLE:-2}"

out=${OUT_DIR:-$root/docs}
python3 - "http://127.0.0.1:$port/" "$work/browser" "$out/station-page.png" 1920,1080 \
  "$out/station-page-1366.png" 1366,768 "$out/station-page-phone.png" 412,915 \
  lost "$station" "$out/station-page-lost.png" 1920,1080 <<'PY'
import base64, fcntl, json, os, subprocess, sys, time
# Photographs a live page with chromium driven over the DevTools protocol on
# a pair of pipes: the page is opened once and shot at each size when it
# has shown the station (a screenshot on load would come before the stream).
url, profile = sys.argv[1], sys.argv[2]
# FILE SIZE ..., then "lost" PID FILE SIZE: the station PID killed, the page
# shot once it has seen.
args = sys.argv[3:]
lost = args[args.index("lost") + 1:] if "lost" in args else None
args = args[:args.index("lost")] if lost else args
shots = [(args[i], args[i + 1]) for i in range(0, len(args), 2)]
# The browser reads fd 3 and writes fd 4: every end moved out of the way
# first, then its two put there.
def high(pair):
    moved = tuple(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in pair)
    for fd in pair: os.close(fd)
    return moved
to_browser_r, to_browser_w = high(os.pipe())
from_browser_r, from_browser_w = high(os.pipe())
os.dup2(to_browser_r, 3)
os.dup2(from_browser_w, 4)
program = "/usr/lib/chromium/chromium" if os.access("/usr/lib/chromium/chromium", os.X_OK) else "chromium"
browser = subprocess.Popen([program, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                            "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"],
                           pass_fds=(3, 4), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
for fd in (3, 4, to_browser_r, from_browser_w): os.close(fd)
buffer, last_id = b"", 0
def call(method, params=None, session=None):
    global buffer, last_id
    last_id += 1
    message = {"id": last_id, "method": method, "params": params or {}}
    if session: message["sessionId"] = session
    os.write(to_browser_w, json.dumps(message).encode() + b"\0")
    deadline = time.time() + 30
    while time.time() < deadline:
        while b"\0" in buffer:
            raw, buffer = buffer.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == last_id:
                if "error" in answer: raise SystemExit("chromium: %s: %s" % (method, answer["error"]))
                return answer.get("result", {})
        chunk = os.read(from_browser_r, 1 << 20)
        if not chunk: break
        buffer += chunk
    raise SystemExit("chromium did not answer " + method)
def shoot(path, session):
    data = call("Page.captureScreenshot", {"format": "png"}, session)["data"]
    with open(path, "wb") as f: f.write(base64.b64decode(data))
    print("screenshot_station_page: wrote " + path)
try:
    target = call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    for path, size in shots:
        width, height = (int(v) for v in size.split(","))
        call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1,
                                                    "mobile": width < 600}, session)
        call("Page.navigate", {"url": url}, session)
        for _ in range(100):
            shown = call("Runtime.evaluate", {"expression": "Number(document.body && document.body.dataset.updates)",
                                              "returnByValue": True}, session)
            if shown.get("result", {}).get("value", 0) > 0: break
            time.sleep(0.1)
        time.sleep(1.0)  # the fitting after a resize
        shoot(path, session)
    if lost:
        pid, path, size = int(lost[0]), lost[1], lost[2]
        width, height = (int(v) for v in size.split(","))
        call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1,
                                                    "mobile": width < 600}, session)
        time.sleep(1.0)
        os.kill(pid, 9)
        for _ in range(100):
            shown = call("Runtime.evaluate", {"expression": "document.getElementById('link').textContent",
                                              "returnByValue": True}, session)
            if "no answer" in shown.get("result", {}).get("value", ""): break
            time.sleep(0.1)
        shoot(path, session)
finally:
    os.close(to_browser_w)
    try: browser.wait(10)
    except subprocess.TimeoutExpired: browser.kill()
PY
[[ -z ${KEEP_LOG:-} ]] || cp "$work/out" "$KEEP_LOG"
