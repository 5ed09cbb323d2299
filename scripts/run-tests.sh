#!/usr/bin/env bash
# Runs every test: the unit and integration tests in the normal build and
# again under AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz targets
# for a fixed number of runs, and the page tests in a real browser.
# Tests that need a D-Bus session and a Secret Service get their own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
asan="${2:-build-asan}"
cd "$here"

fail=0
run_ctest() {
  local dir="$1"
  dbus-run-session -- bash scripts/with-keyring.sh ctest --test-dir "$dir" --output-on-failure -j 2 || fail=1
}

echo "== unit and integration tests =="
run_ctest "$build"
echo "== the same under ASan/UBSan =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest "$asan"

if [ -d fuzz ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz targets =="
  make build-fuzz >/dev/null
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    corpus="fuzz/corpus/$(basename "$f")"
    args=(-runs=20000 -max_len=4096)
    [ -d "$corpus" ] && args+=("$corpus")
    "$f" "${args[@]}" >/dev/null 2>&1 || { echo "fuzz target failed: $f"; fail=1; }
  done
fi

if [ -f tests/e2e/package.json ]; then
  echo "== page tests (chromium) =="
  (cd tests/e2e && OSTREL_BIN="$here/$build/ostrel" node --test --test-concurrency=1 ./*.test.mjs) || fail=1
fi

exit $fail
