#!/usr/bin/env bash
# Checks the Debian package made from a finished build folder:
#   - cpack builds ostrel_VERSION_amd64.deb (the build is reused, not redone);
#   - lintian reports no error, desktop-file-validate and appstreamcli accept
#     the packaged desktop entry and metainfo file;
#   - the options of `ostrel --help`, `ostrel group --help`, the manual page
#     and the bash completion agree;
#   - the package unpacked into a throwaway root (dpkg -x) runs: the installed
#     binary in browser mode with a temporary home serves the page and answers
#     a bridge call; with the settings for every user that the package puts
#     in /etc/xdg (a configuration file of the package) it asks no sign-in,
#     and its page, in chromium, reaches the board of a new project;
#   - the installed window (WebKitGTK) plays an H.264 clip, and HEVC clips
#     through their preview copies on a media stack without an HEVC decoder.
# Usage: tests/packaging/check_package.sh BUILD_DIR. Prints each step's time.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/ostrel-package-XXXXXX")"
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
timed() {
  local name="$1"; shift
  local t0=$SECONDS
  "$@"
  echo "  $name: $((SECONDS - t0)) s"
}

make_deb() {
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack"; }
}
timed "cpack" make_deb
deb="$(ls "$work"/out/ostrel_*_amd64.deb)"
echo "  package: $(basename "$deb")"
dpkg-deb --field "$deb" Depends | grep -q '\bffmpeg\b' || fail "Depends lacks ffmpeg"
for p in gstreamer1.0-libav gstreamer1.0-plugins-good; do
  dpkg-deb --field "$deb" Depends | grep -q "$p" || fail "Depends lacks $p (the window plays clips with it)"
done
dpkg-deb --field "$deb" Depends | grep -q 'libwebkit2gtk\|libc6' || fail "Depends lacks the libraries' packages"

run_lintian() {
  # Errors fail; warnings are printed for the reader.
  local rc=0
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || rc=$?
  grep -v "^running with root privileges" "$work/lintian.log" || true
  [ "$rc" -eq 0 ] || fail "lintian reports errors"
}
timed "lintian" run_lintian

root="$work/root"
dpkg -x "$deb" "$root"
for f in usr/bin/ostrel usr/libexec/ostrel/ostrel-decode usr/share/ostrel/web/index.html usr/share/applications/ostrel.desktop \
         usr/share/icons/hicolor/scalable/apps/ostrel.svg usr/share/icons/hicolor/48x48/apps/ostrel.png \
         usr/share/metainfo/app.ostrel.ostrel.metainfo.xml usr/share/man/man1/ostrel.1.gz \
         usr/share/bash-completion/completions/ostrel usr/share/doc/ostrel/copyright etc/xdg/ostrel/auth.json; do
  [ -e "$root/$f" ] || fail "$f is not in the package"
done
python3 -c 'import json, sys; assert json.load(open(sys.argv[1])) == {"required": False}' "$root/etc/xdg/ostrel/auth.json" ||
  fail "the settings for every user do not turn the sign-in off"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/xdg/ostrel/auth.json ||
  fail "/etc/xdg/ostrel/auth.json is not a configuration file of the package"
timed "desktop-file-validate" desktop-file-validate "$root/usr/share/applications/ostrel.desktop"
timed "appstreamcli validate" appstreamcli validate --no-net "$root/usr/share/metainfo/app.ostrel.ostrel.metainfo.xml"

# Options: --help texts, the manual page and the completion name the same ones.
bin="$root/usr/bin/ostrel"
options() { grep -o -- '--[a-z][a-z-]*' | sort -u; }
"$bin" --help | options >"$work/app.help"
"$bin" group --help | options >"$work/group.help"
[ -s "$work/app.help" ] && [ -s "$work/group.help" ] || fail "--help names no options"
# The line of `ostrel --help` on `ostrel group` names the options of its own usage line.
"$bin" --help | grep -- '^  ostrel group' | options >"$work/app.group"
"$bin" group --help | sed -n 1p | options | diff "$work/app.group" - || fail "ostrel --help and ostrel group --help differ on the options of ostrel group"
"$bin" --version | grep -qx "ostrel $(dpkg-deb --field "$deb" Version)" || fail "--version differs from the package version"
zcat "$root/usr/share/man/man1/ostrel.1.gz" | sed 's/\\-/-/g' | options >"$work/man"
sort -u "$work/app.help" "$work/group.help" | diff - "$work/man" || fail "manual page and --help name different options"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$root/usr/share/man/man1/ostrel.1.gz" >/dev/null 2>"$work/man.warn"
[ ! -s "$work/man.warn" ] || { cat "$work/man.warn"; fail "the manual page has warnings"; }
complete_words() {
  # The completion's answer for the command line "$@" (the last word is the one completed).
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$0"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _ostrel
    printf "%s\n" "${COMPREPLY[@]}"' "$root/usr/share/bash-completion/completions/ostrel" "$@" | sort -u
}
complete_words ostrel group DIR -- | grep -v -- --help | diff - <(grep -v -- --help "$work/group.help") ||
  fail "bash completion and ostrel group --help differ"
# The application's own options: the first usage line of `ostrel --help`.
"$bin" --help | sed -n 2p | options >"$work/app.own"
complete_words ostrel -- | grep -v -- '--help\|--version' | diff - "$work/app.own" ||
  fail "bash completion and ostrel --help differ"
[ "$(complete_words ostrel group DIR --mode '')" = "$(printf 'copy\nmove')" ] || fail "--mode completes to copy and move"

# The unpacked package runs from its own tree.
# The settings for every user are the package's own (in place of /etc/xdg);
# the user has none and no account service is given.
home="$work/home"
mkdir -p "$home/tmp" "$home/clips"
ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=10:duration=1 -pix_fmt yuv420p "$home/clips/take.mp4"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_DIRS="$root/etc/xdg" XDG_RUNTIME_DIR= TMPDIR="$home/tmp" \
  "$bin" --browser --no-open >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
check_running() {
  python3 - "$work/app.out" "$work/url" <<'PY'
import json, re, sys, time, urllib.request
out = sys.argv[1]
deadline = time.time() + 30
while True:
    m = re.search(r"http://127\.0\.0\.1:(\d+)/index\.html#token=([0-9a-f]+)", open(out, encoding="utf-8").read())
    if m: break
    if time.time() > deadline: sys.exit("the installed ostrel printed no address")
    time.sleep(0.2)
port, token = m.group(1), m.group(2)
base = f"http://127.0.0.1:{port}"
page = urllib.request.urlopen(base + "/index.html", timeout=10).read().decode()
assert "bridge.js" in page, "the page is the installed one"
req = urllib.request.Request(base + "/api/call/list_projects", data=b"[]", method="POST",
                             headers={"X-Ostrel-Token": token, "Content-Type": "application/json"})
answer = json.loads(urllib.request.urlopen(req, timeout=10).read())
assert answer == {"result": []}, answer
req = urllib.request.Request(base + "/api/call/auth_status", data=b"[]", method="POST",
                             headers={"X-Ostrel-Token": token, "Content-Type": "application/json"})
answer = json.loads(urllib.request.urlopen(req, timeout=10).read())
assert answer == {"result": {"required": False, "logged_in": True}}, answer
open(sys.argv[2], "w").write(m.group(0))
PY
}
timed "installed binary answers" check_running || { cat "$work/app.err"; fail "the installed binary"; }
first_start() {
  [ -d "$here/tests/e2e/node_modules/playwright-core" ] || fail "playwright-core is missing (scripts/install-deps.sh installs it)"
  node "$here/tests/e2e/package-first-start.mjs" "$(cat "$work/url")" "$home/clips"
}
timed "installed page reaches the board" first_start || { cat "$work/app.err"; fail "the installed page"; }
# The installed application reads clips with its own frame decoder: with an
# ffmpeg that fails at everything first on the search path, a clip is still
# read and grouped.
group_without_ffmpeg() {
  mkdir -p "$home/nobin"
  printf '#!/bin/sh\nexit 1\n' >"$home/nobin/ffmpeg"
  chmod +x "$home/nobin/ffmpeg"
  HOME="$home" XDG_DATA_HOME="$home/data" PATH="$home/nobin:$PATH" "$bin" group "$home/clips" --json >"$work/group.json"
  python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["groups"] == [["take.mp4"]]' "$work/group.json"
}
timed "installed decoder reads clips" group_without_ffmpeg || fail "the installed frame decoder"
kill "$app_pid"
wait "$app_pid" || fail "the installed binary did not end cleanly"
app_pid=""
# The installed window plays clips: an H.264 take as it is, HEVC takes (on a
# media stack without an HEVC decoder) through their preview copies, and a
# take nothing can play says why (tests/webkit/playback.test.mjs run on the
# installed binary).
play_in_window() {
  (cd "$here/tests/webkit" && OSTREL_BIN="$bin" node --test --test-concurrency=1 ./playback.test.mjs) >"$work/play.log" 2>&1 ||
    { cat "$work/play.log"; return 1; }
}
if command -v WebKitWebDriver >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1; then
  timed "installed window plays H.264 and HEVC" play_in_window || fail "clips do not play in the installed window"
else
  fail "WebKitWebDriver and Xvfb are needed to play clips in the installed window (scripts/install-deps.sh installs them)"
fi
echo "package checks passed"
