#!/usr/bin/env bash
# Runs every test: the unit and integration tests in the normal build and
# again under AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz targets
# for a fixed number of runs, the page tests in a real browser and in the
# application's own window (WebKitGTK through WebKitWebDriver), and the
# window's smoke test under Xvfb. Tests that need a D-Bus session and a
# Secret Service get their own. Makes the fuzz and sanitizer builds itself
# (make test makes the plain one first); the page tests and the package
# check, which mostly wait on the browser, and the fuzz runs go on
# meanwhile, and the unit and integration tests, some of which measure
# time, run after them on their own. Prints each step's time; ends with the
# page tests that failed, with their messages, and one line: "N passed,
# M failed", counting the steps.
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

# background ID LABEL FUNCTION: runs the steps of FUNCTION beside the ones
# that follow; its output is kept and printed whole by `gather ID`, which
# also counts its steps.
background() {
  local id="$1" label="$2" fn="$3"
  (
    passed=0
    failed=0
    failed_steps=()
    t0=$SECONDS
    "$fn"
    echo "$passed $failed $((SECONDS - t0))" >"$logs/$id.count"
    printf '%s\n' "${failed_steps[@]}" >"$logs/$id.failed"
  ) >"$logs/$id.log" 2>&1 </dev/null &
  printf -v "bg_pid_$id" '%s' "$!"
  printf -v "bg_label_$id" '%s' "$label"
}
gather() {
  local id="$1" pid_var="bg_pid_$1" label_var="bg_label_$1"
  local label="${!label_var}" p f seconds name
  echo "== waiting for the $label =="
  wait "${!pid_var}" || true
  cat "$logs/$id.log"
  if [ -f "$logs/$id.count" ]; then
    read -r p f seconds <"$logs/$id.count"
    echo "-- the $label, beside the other steps: $seconds s"
    passed=$((passed + p))
    failed=$((failed + f))
    while IFS= read -r name; do
      if [ -n "$name" ]; then failed_steps+=("$name"); fi
    done <"$logs/$id.failed"
  else
    failed=$((failed + 1))
    failed_steps+=("$label")
    echo "FAILED: the $label ended without a count"
  fi
  return 0
}

# The page tests and the package check mostly wait on the browser and the
# window: they run while the fuzz and sanitizer builds keep the processors
# busy.
page_tests() {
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
  # The Debian package made from the plain build: lintian, the desktop entry,
  # the metainfo file, manual/--help/completion agreement, and the unpacked
  # package running. Prints each check's time.
  if [ -x tests/packaging/check_package.sh ] && command -v cpack >/dev/null 2>&1; then
    step "Debian package" bash tests/packaging/check_package.sh "$build"
  fi
}
background pages "page tests and the package check" page_tests

# The fuzz targets, a fixed number of runs each, while the sanitizer build
# is made.
fuzz_runs() {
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
}
fuzzing=""
if [ -d fuzz ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  step "fuzz build" bash -c "make --no-print-directory build-fuzz >/dev/null"
  background fuzz "fuzz runs" fuzz_runs
  fuzzing=1
fi

# The sanitizer build (it prints its own time).
echo "== build with ASan/UBSan =="
if make --no-print-directory build-asan ASAN_BUILD="$asan"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  failed_steps+=("build with ASan/UBSan")
  echo "FAILED: build with ASan/UBSan"
fi
if [ -n "$fuzzing" ]; then gather fuzz; fi
gather pages

# The unit and integration tests on their own: some of them measure time.
step "unit and integration tests" run_ctest "$build"
step "the same under ASan/UBSan" run_ctest_asan "$asan"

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
