#!/usr/bin/env bash
# Inside a D-Bus session: start an unlocked Secret Service, then run the command.
set -u
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  eval "$(echo -n pw | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL 2>/dev/null || true
fi
exec "$@"
