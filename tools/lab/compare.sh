#!/usr/bin/env bash
# Learns projections from the material of prepare.sh and scores grouping at
# the suggested threshold on dev and dev-hard: learned from all clips (full)
# and from every other shot only, scored on the rest (cv0, cv1), as the
# quality benchmark splits them. Parameter lines "out ridge power post" on
# the command line (post: none, capN, hcapN for a flat cap, powA, ...); one
# summary per line: F1/ARI, threshold, last pure / first mixed merge, and
# the smallest F1 or ARI of all six; then the mean F1 over LAB_SUBSETS
# (default 200) random batches of 4 or more held-out shots per half, which
# judges a recipe on many batches instead of two fixed halves.
#   tools/lab/compare.sh "128 0.3 0.2 cap20" [LAB]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
lab="${2:-$here/build/lab}"
tool="$here/build/tools/desc_lab"
corpus="${OSTREL_CORPUS_DIR:-$here/../shared/corpus}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for c in dev dev-hard; do
  echo "$1" | LAB_SPLIT=alt LAB_SUBSETS="${LAB_SUBSETS:-200}" "$tool" sweep "$lab/raw_$c.bin" "$corpus/$c/labels.json" "${PCA:-256}" fc dev \
    "$lab/aug_$c.bin" > "$tmp/$c" 2> "$tmp/$c.err" &
done
wait
python3 - "$tmp/dev" "$tmp/dev-hard" <<'PY'
import re, sys
def parse(f):
    out = []
    for line in open(f):
        if line.startswith('--'):
            out.append([line.strip()[3:]])
        m = re.match(r'(full|cv0|cv1) n=\d+\s+F1 ([\d.]+) ARI ([\d.]+) best [\d.]+ thr ([-\d.]+) groups \d+ \| '
                     r'pure-until ([-\d.]+) first-cross ([-\d.]+)', line)
        if m:
            out[-1].append(m.groups())
        m = re.search(r'subsets of (cv\d): mean F1 ([\d.]+) min [\d.]+ perfect (\d+)/(\d+)', line)
        if m:
            out[-1].append(('sub', m.group(1), float(m.group(2)), int(m.group(3)), int(m.group(4))))
    return out
for d, h in zip(parse(sys.argv[1]), parse(sys.argv[2])):
    low = 1.0
    print(d[0])
    subs = []
    for tag, rows in (('dev', d[1:]), ('hard', h[1:])):
        cells = []
        subs += ['%s %s %.3f (%d/%d perfect)' % (tag, r[1], r[2], r[3], r[4]) for r in rows if r[0] == 'sub']
        for r in rows:
            if r[0] == 'sub':
                continue
            cells.append('%s %.2f/%.2f t%.2f %.2f/%.2f' % (r[0], float(r[1]), float(r[2]), float(r[3]), float(r[4]), float(r[5])))
            low = min(low, float(r[1]), float(r[2]))
        print('  %-4s %s' % (tag, ' | '.join(cells)))
    print('  lowest %.3f' % low)
    if subs:
        mean = sum(float(x.split()[2]) for x in subs) / len(subs)
        print('  subsets: %s; mean %.3f' % (' | '.join(subs), mean))
PY
