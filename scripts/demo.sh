#!/usr/bin/env bash
# Makes a small folder of demo clips with ffmpeg's built-in fractal source
# (five shots, three takes each that differ a little in framing, brightness,
# colour and length) and groups it with `ostrel group`. Each shot should come out
# as one group.
#   scripts/demo.sh build/ostrel
#   scripts/demo.sh --clips-only     (only make the clips; used by open-demo.sh)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
clips_only=0
if [ "${1:-}" = "--clips-only" ]; then clips_only=1; shift; fi
bin="${1:-$here/build/ostrel}"
if [ "$clips_only" = 0 ]; then
  [ -x "$bin" ] || { echo "ostrel not found at $bin (build it first: make build)" >&2; exit 1; }
fi
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed (apt-get install ffmpeg)" >&2; exit 1; }

out="$here/demo/clips"
mkdir -p "$out"

# shot name, lavfi source: five places of one fractal, each slowly zooming,
# so that the batch shares one look the way a batch of generated shots does
shots=(
  "seahorse|mandelbrot=size=480x270:rate=10:start_x=-0.745:start_y=0.105:start_scale=0.05:end_scale=0.02:end_pts=60"
  "spiral|mandelbrot=size=480x270:rate=10:start_x=-0.7436:start_y=0.1318:start_scale=0.005:end_scale=0.002:end_pts=60"
  "valley|mandelbrot=size=480x270:rate=10:start_x=0.275:start_y=0:start_scale=0.05:end_scale=0.02:end_pts=60"
  "whole|mandelbrot=size=480x270:rate=10:start_x=-0.6:start_y=0:start_scale=3:end_scale=2:end_pts=60"
  "antenna|mandelbrot=size=480x270:rate=10:start_x=-1.77:start_y=0:start_scale=0.05:end_scale=0.02:end_pts=60"
)
# take number, seconds, filters (framing, brightness, contrast, colour)
takes=(
  "1|4|scale=320:180"
  "2|5|crop=440:248:30:14,scale=320:180,eq=brightness=0.04"
  "3|4|crop=456:256:0:0,scale=320:180,eq=contrast=1.08:saturation=1.1"
)

made=0
for shot in "${shots[@]}"; do
  name="${shot%%|*}"; src="${shot#*|}"
  for take in "${takes[@]}"; do
    IFS='|' read -r n secs vf <<<"$take"
    f="$out/${name}_take${n}.mp4"
    [ -s "$f" ] && continue
    ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i "$src" -t "$secs" \
      -vf "$vf" -pix_fmt yuv420p "$f" &
    made=$((made + 1))
    # A few encoders at a time (they mostly wait on start-up).
    if (( made % 4 == 0 )); then wait; fi
  done
done
wait
echo "demo clips: $out ($(ls "$out" | wc -l) files)"
[ "$clips_only" = 1 ] && exit 0
"$bin" group "$out" --jobs 4
