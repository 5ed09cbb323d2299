#!/usr/bin/env bash
# Renders the PNG sizes of the application icon from ostrel.svg into
# packaging/icons/ (committed; run again after changing the SVG).
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" "$here/ostrel.svg" -o "$here/icons/ostrel-$size.png"
done
