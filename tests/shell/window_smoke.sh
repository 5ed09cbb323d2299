#!/usr/bin/env bash
# The window's smoke test: the real window under Xvfb with a window manager,
# on a small page that turns green once a bridge call has answered inside
# the window and purple once full screen is on. Screenshots of the screen
# (ffmpeg's x11grab) tell what a person would see.
#   tests/shell/window_smoke.sh BUILD/ostrel [SHOTS_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$(realpath "$1")"
shots="${2:-$(dirname "$bin")/window-smoke}"

if [ -z "${OSTREL_SMOKE_INNER:-}" ]; then
  exec env OSTREL_SMOKE_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$bin" "$shots"
fi

W=1280; H=1024
tmp="$(mktemp -d)"
app_pid=""; wm_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The resource folder is the executable's own: a copy beside the test page.
mkdir -p "$tmp/app/web" "$tmp/home" "$shots"
cp "$bin" "$tmp/app/ostrel"
cp "$here/tests/shell/fixtures/window_page.html" "$tmp/app/web/index.html"
cp "$here/web/bridge.js" "$tmp/app/web/bridge.js"

# A cover thumbnail the page loads once its first bridge call gave it a session.
mkdir -p "$tmp/home/data/Fennory/thumbs"
ffmpeg -v error -f lavfi -i color=c=red:s=16x16 -frames:v 1 "$tmp/home/data/Fennory/thumbs/cover.jpg"

openbox >/dev/null 2>&1 & wm_pid=$!
HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" TMPDIR="$tmp" \
  "$tmp/app/ostrel" >"$tmp/out.txt" 2>"$tmp/err.txt" & app_pid=$!

# Pixels of one colour on the screen (exact RGB match).
count_colour() {
  ffmpeg -v error -f x11grab -video_size ${W}x${H} -i "$DISPLAY" -frames:v 1 -f rawvideo -pix_fmt rgb24 - |
    python3 -c "import sys; d=sys.stdin.buffer.read(); print(d.count(bytes.fromhex('$1')))"
}
shot() { ffmpeg -v error -y -f x11grab -video_size ${W}x${H} -i "$DISPLAY" -frames:v 1 "$shots/$1.png"; }

# Waits (up to 120 s, polling) until at least $2 pixels have colour $1.
wait_for_colour() {
  local colour="$1" least="$2" n=0
  for _ in $(seq 1 240); do
    kill -0 "$app_pid" 2>/dev/null || { echo "ostrel ended early"; cat "$tmp/err.txt"; return 1; }
    n="$(count_colour "$colour")"
    [ "$n" -ge "$least" ] && { echo "$n"; return 0; }
    sleep 0.5
  done
  echo "colour $colour seen on $n pixels only, wanted $least"; return 1
}

window_area=$((1140 * 860))
green="$(wait_for_colour 0a8f5a $((window_area * 95 / 100)))" || { shot failed-window; exit 1; }
shot window
if [ "$green" -ge $((W * H * 95 / 100)) ]; then
  echo "the window covers the screen before full screen was asked for"; exit 1
fi
echo "window: page shown and bridge answered ($green page pixels)"

touch "$tmp/home/data/Fennory/thumbs/go.jpg"
purple="$(wait_for_colour 7a3ec8 $((W * H * 99 / 100)))" || { shot failed-fullscreen; exit 1; }
shot fullscreen
echo "full screen: page covers the screen ($purple pixels)"

kill -TERM "$app_pid"
status=0; wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || { echo "ostrel ended with $status after SIGTERM"; exit 1; }
echo "window smoke test passed"
