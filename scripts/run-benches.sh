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
  echo "== $(basename "$b") =="
  "$b" || { echo "benchmark failed: $b"; fail=1; }
  echo
done
# The page benchmark: boards of 1,000 and 5,000 clips through the real app,
# in chromium and in the application's own window (WebKitGTK).
if [ -d tests/e2e/node_modules/playwright-core ] && [ -x "$build/ostrel" ]; then
  echo "== page (bench/page/board-bench.mjs) =="
  OSTREL_BIN="$here/$build/ostrel" node bench/page/board-bench.mjs || { echo "benchmark failed: page"; fail=1; }
  echo
fi
exit $fail
