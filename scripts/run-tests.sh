#!/usr/bin/env bash
# Runs every test: the unit and integration tests in the normal build and
# again under AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz targets
# for a fixed number of runs, the page tests in a real browser and in the
# application's own window (WebKitGTK through WebKitWebDriver), and the
# window's smoke test under Xvfb. Tests that need a D-Bus session and a
# Secret Service get their own. The page tests, which mostly wait on the
# browser, run alongside the package check and the fuzz steps, which keep
# the processors busy. Prints each step's time; ends with the page tests
# that failed, with their messages, and one line: "N passed, M failed",
# counting the steps.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
asan="${2:-build-asan}"
cd "$here"

passed=0
failed=0
failed_steps=()
logs="$here/$build/test-logs"
rm -rf "$logs"
mkdir -p "$logs"
# step NAME COMMAND...: runs one step, counts it and prints its time.
step() {
  local name="$1" t0=$SECONDS
  shift
  echo "== $name =="
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_steps+=("$name")
    echo "FAILED: $name"
  fi
  echo "-- $name: $((SECONDS - t0)) s"
}
# node_tests DIR LOG: the node tests in DIR against the plain build, their
# output also kept in LOG for the summary at the end.
node_tests() {
  (cd "$1" && OSTREL_BIN="$here/$build/ostrel" node --test --test-concurrency=1 ./*.test.mjs) 2>&1 | tee "$logs/$2"
  return "${PIPESTATUS[0]}"
}

run_ctest() {
  local dir="$1"
  shift
  # A test that hangs fails after ten minutes instead of holding up the run.
  dbus-run-session -- bash scripts/with-keyring.sh ctest --test-dir "$dir" --output-on-failure -j 2 --timeout 600 "$@"
}
run_ctest_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest "$1"
}

step "unit and integration tests" run_ctest "$build"
step "the same under ASan/UBSan" run_ctest_asan "$asan"

# The page tests in the background: their output is kept and printed whole
# when they are done, and their steps are counted then.
page_steps() {
  passed=0
  failed=0
  failed_steps=()
  if [ -f tests/e2e/package.json ]; then
    step "page tests (chromium)" node_tests tests/e2e chromium.tap
  fi
  if [ -x tests/shell/window_smoke.sh ] && ldd "$build/ostrel" 2>/dev/null | grep libwebkit2gtk >/dev/null; then
    step "window smoke test (Xvfb)" bash tests/shell/window_smoke.sh "$build/ostrel"
    # The page in the application's own window (WebKitGTK), through WebKitWebDriver.
    if [ -d tests/webkit ] && command -v WebKitWebDriver >/dev/null 2>&1; then
      step "page tests (webkitgtk window)" node_tests tests/webkit webkitgtk.tap
    fi
  fi
  echo "$passed $failed" >"$logs/page-steps.count"
  printf '%s\n' "${failed_steps[@]}" >"$logs/page-steps.failed"
}
pages_t0=$SECONDS
page_steps >"$logs/page-steps.log" 2>&1 </dev/null &
pages_pid=$!

# The Debian package made from the plain build: lintian, the desktop entry,
# the metainfo file, manual/--help/completion agreement, and the unpacked
# package running. Prints each check's time.
if [ -x tests/packaging/check_package.sh ] && command -v cpack >/dev/null 2>&1; then
  step "Debian package" bash tests/packaging/check_package.sh "$build"
fi

if [ -d fuzz ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  step "fuzz build" bash -c "make build-fuzz >/dev/null"
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    # The page's operations run whole operations (ffmpeg included) on a
    # project copied afresh for every input: fewer runs, each given longer.
    runs=20000
    [ "$(basename "$f")" = fuzz_operations ] && runs=800
    args=(-runs=$runs -max_len=4096 -timeout=60 -artifact_prefix=build-fuzz/)
    corpus="fuzz/corpus/$(basename "$f")"
    # New inputs go to the first folder: keep them out of the repository.
    scratch="build-fuzz/corpus/$(basename "$f")"
    mkdir -p "$scratch"
    args+=("$scratch")
    [ -d "$corpus" ] && args+=("$corpus")
    step "fuzz $(basename "$f")" bash -c '"$@" >/dev/null 2>&1' _ "$f" "${args[@]}"
  done
fi

echo "== waiting for the page tests =="
wait "$pages_pid" || true
cat "$logs/page-steps.log"
echo "-- page tests, alongside the steps since the ASan/UBSan tests: $((SECONDS - pages_t0)) s"
if [ -f "$logs/page-steps.count" ]; then
  read -r page_passed page_failed <"$logs/page-steps.count"
  passed=$((passed + page_passed))
  failed=$((failed + page_failed))
  while IFS= read -r name; do [ -n "$name" ] && failed_steps+=("$name"); done <"$logs/page-steps.failed"
else
  failed=$((failed + 1))
  failed_steps+=("page tests")
  echo "FAILED: the page tests ended without a count"
fi

if [ ${#failed_steps[@]} -gt 0 ]; then
  # The failed page tests again, each with its message and place.
  for log in "$logs"/*.tap; do
    [ -f "$log" ] || continue
    awk -v from="$(basename "$log" .tap)" '/^not ok/ { on = 1; print "[" from "] " $0; next }
      on && /^  \.\.\.$/ { on = 0; next } on && /(error|location|    [^ ])/' "$log"
  done
  echo "failed steps: ${failed_steps[*]}"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
