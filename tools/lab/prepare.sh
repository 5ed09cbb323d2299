#!/usr/bin/env bash
# Makes the material of descriptor experiments in LAB (default build/lab):
# frames of every clip of the shared corpora dev and dev-hard, sampled as
# fingerprinting does, their raw vectors, and raw vectors of strongly changed
# copies of the first, middle and last frame of each clip.
#   tools/lab/prepare.sh [LAB]   (from the source tree, after a build)
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
lab="${1:-$here/build/lab}"
tool="$here/build/tools/desc_lab"
codebook="$here/core/features/data/codebook.npy"
corpus="${OSTREL_CORPUS_DIR:-$here/../shared/corpus}"
mkdir -p "$lab"
for c in dev dev-hard; do
  (
    out="$lab/frames_$c"
    for clip in "$corpus/$c/clips"/*; do
      name="$(basename "${clip%.*}")"
      mkdir -p "$out/$name"
      ffmpeg -nostdin -y -i "$clip" -vf fps=1 -qscale:v 2 -hide_banner -loglevel error "$out/$name/frame_%05d.jpg"
    done
    "$tool" raw "$codebook" "$out" "$lab/raw_$c.bin"
    AUG_ZOOM=0.8 AUG_ROT=5 AUG_BRIGHT=0.2 AUG_CONTRAST=0.25 AUG_HUE=14 AUG_SAT=0.3 AUG_BLUR=2.8 AUG_NOISE=0.04 \
      AUG_OCC=0.67 "$tool" rawaug "$codebook" "$out" "$lab/aug_$c.bin" 4 "${AUG_SEED:-101}"
  ) &
done
wait
echo "lab material in $lab"
