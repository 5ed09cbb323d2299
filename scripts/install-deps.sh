#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12.
# Idempotent: asks apt only for packages that are missing, and npm only
# when the page-test packages are not installed yet.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

PKGS=(
  build-essential cmake pkg-config ninja-build ccache clang libclang-rt-14-dev
  ffmpeg libavformat-dev libavcodec-dev libavfilter-dev libturbojpeg0-dev libeigen3-dev nlohmann-json3-dev
  libboost-dev libcurl4-openssl-dev libssl-dev libglib2.0-dev libsecret-1-dev
  libwebkit2gtk-4.1-dev gstreamer1.0-libav gstreamer1.0-plugins-good
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 nodejs npm
  chromium fonts-wqy-microhei
  gnome-keyring dbus-x11 dbus xvfb xauth openbox webkit2gtk-driver
  lintian desktop-file-utils appstream bash-completion
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodejs may come from another source that already provides npm.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm/}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done

if [ ${#filtered[@]} -gt 0 ]; then
  echo "installing: ${filtered[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

if [ -f "$here/tests/e2e/package.json" ]; then
  if [ ! -d "$here/tests/e2e/node_modules/playwright-core" ]; then
    (cd "$here/tests/e2e" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
  fi
fi
