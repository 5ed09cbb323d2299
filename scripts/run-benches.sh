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
exit $fail
