#!/usr/bin/env bash
# Runs every benchmark of a build and prints its figures. Benchmarks never
# fail on speed; this script fails only when one of them crashes.
#   scripts/run-benches.sh build
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
cd "$here"
export OSTREL_CORPUS_DIR="${OSTREL_CORPUS_DIR:-$(cd "$here/.." && pwd)/shared/corpus}"
fail=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  if [ "$(basename "$b")" = bench_quality ]; then
    # Grouping quality on each labelled corpus.
    for corpus in dev dev-hard dev-batch; do
      [ -d "$OSTREL_CORPUS_DIR/$corpus" ] || continue
      echo "== bench_quality $corpus =="
      "$b" "$OSTREL_CORPUS_DIR/$corpus" || { echo "benchmark failed: $b $corpus"; fail=1; }
      echo
    done
    continue
  fi
  if [ "$(basename "$b")" = bench_placement ]; then
    # Scan placement over five splits of each corpus.
    echo "== bench_placement =="
    "$b" --seeds 5 || { echo "benchmark failed: $b"; fail=1; }
    echo
    continue
  fi
  echo "== $(basename "$b") =="
  "$b" || { echo "benchmark failed: $b"; fail=1; }
  echo
done
# The page benchmark: boards of 1,000 and 5,000 clips through the real app,
# in chromium and in the application's own window (WebKitGTK).
if [ -d tests/e2e/node_modules/playwright-core ] && [ -x "$build/ostrel" ]; then
  echo "== page (bench/page/board-bench.mjs) =="
  OSTREL_BIN="$here/$build/ostrel" node bench/page/board-bench.mjs || { echo "benchmark failed: page"; fail=1; }
  OSTREL_BIN="$here/$build/ostrel" node bench/page/board-bench.mjs 5000 compact || { echo "benchmark failed: page (5,000, compact)"; fail=1; }
  echo
fi
exit $fail
