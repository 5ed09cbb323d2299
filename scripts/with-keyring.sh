#!/usr/bin/env bash
# Inside a D-Bus session: start an unlocked Secret Service of our own, run the
# command, then stop the service again. The keyring lives in a temporary
# folder, so the user's own keyrings are never touched. When a service is
# running, OSTREL_SECRET_SERVICE=1 tells the tests that they must reach it.
set -u
tmp="$(mktemp -d)"
chmod 700 "$tmp"
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

name_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}

if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gnome-keyring-daemon >/dev/null 2>&1 &&
   command -v dbus-send >/dev/null 2>&1; then
  mkdir -p "$tmp/data" "$tmp/run"
  chmod 700 "$tmp/data" "$tmp/run"
  # In the foreground, as our own child: it goes when we stop it.
  printf 'pw' | XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    --control-directory="$tmp/run/keyring" >/dev/null 2>&1 &
  daemon=$!
  for _ in $(seq 1 100); do
    if name_owned; then export OSTREL_SECRET_SERVICE=1; break; fi
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "${OSTREL_SECRET_SERVICE:-}" ] || echo "with-keyring: no Secret Service started; keyring tests will skip" >&2
fi

"$@"
status=$?
exit $status
