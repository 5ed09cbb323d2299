#!/usr/bin/env bash
# Opens the application on the demo clips, ready to use without any outside
# service: a private data folder (demo/appdata) whose account settings ask for
# no sign-in, and on the first run a project "演示素材" on demo/clips that is
# created and analysed through the application's own page bridge, so the
# board is there on the first click.
#
#   bash scripts/open-demo.sh [path/to/ostrel]
# With a display the window opens; without one (or with OSTREL_BROWSER=1) the
# page opens in the default browser and its address is printed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "${1:-$here/build/ostrel}")"
demo="$here/demo"
clips="$demo/clips"
data="$demo/appdata"

[ -x "$bin" ] || { echo "找不到程序：$bin（先运行 make build）" >&2; exit 1; }

# The demo clips, made by scripts/demo.sh (once).
ls "$clips"/*.mp4 >/dev/null 2>&1 || bash "$here/scripts/demo.sh" --clips-only

mkdir -p "$data/Fennory"
[ -f "$data/Fennory/auth.json" ] || printf '{\n "required": false\n}\n' > "$data/Fennory/auth.json"
export XDG_DATA_HOME="$data"

if [ ! -s "$data/Fennory/projects.json" ]; then
  echo "正在创建并分析演示项目…"
  log="$(mktemp)"
  "$bin" --browser --no-open >"$log" 2>&1 &
  app=$!
  trap 'kill "$app" 2>/dev/null || true; rm -f "$log"' EXIT
  url=""
  for _ in $(seq 1 100); do
    url="$(grep -o 'http://127\.0\.0\.1:[0-9]*/index\.html#token=[0-9A-Za-z_-]*' "$log" | head -n1 || true)"
    [ -n "$url" ] && break
    kill -0 "$app" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$url" ] || { echo "程序没有给出页面地址" >&2; cat "$log" >&2; exit 1; }
  base="${url%%/index.html*}"
  token="${url##*#token=}"
  call() {  # operation, JSON argument list; prints the result
    curl -sS --noproxy '*' -X POST -H "X-Ostrel-Token: $token" -H 'Content-Type: application/json' \
      --data-binary "$2" "$base/api/call/$1"
  }
  args="$(python3 -c 'import json,sys; print(json.dumps([sys.argv[1], "演示素材"], ensure_ascii=False))' "$clips")"
  pid="$(call create_project "$args" | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["id"])')"
  call open_project "[\"$pid\"]" >/dev/null
  call analyze '[]' | python3 -c '
import json, sys
r = json.load(sys.stdin).get("result") or {}
if "error" in r:
    sys.exit("分析失败：" + r["error"])
print("演示项目已分析：%d 组" % len(r.get("groups", [])))'
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  trap - EXIT
  rm -f "$log"
fi

echo "数据文件夹：$data（演示专用，不需要登录）"
if [ -z "${OSTREL_BROWSER:-}" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$bin"
fi
exec "$bin" --browser
