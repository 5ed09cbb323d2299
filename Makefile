# The two set-up commands: `make demo` and `make test`. Both install what
# they need first (scripts/install-deps.sh is idempotent).
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
PACKAGE_BUILD ?= build-package
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

.PHONY: all deps build build-tests build-asan build-fuzz demo app test test-unit test-asan test-e2e test-fuzz bench crash-test install package clean screenshots

all: build

deps:
	@$(call TIMED,dependencies,bash scripts/install-deps.sh)

# Each step prints its time ("-- NAME: N s"), as the test run's steps do.
TIMED = t0=$$(date +%s); ( $(2) ); rc=$$?; echo "-- $(1): $$(( $$(date +%s) - t0 )) s"; exit $$rc

CONFIGURE = cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

build: deps
	@$(call TIMED,build,$(CONFIGURE) && cmake --build $(BUILD) -j $(JOBS))

# What the test run uses of the plain build: the application, its decoder,
# the page, the manual and the test programs (not the benchmarks and the
# learning tools, which `make build` and `make bench` build).
build-tests: deps
	@$(call TIMED,build,$(CONFIGURE) && cmake --build $(BUILD) -j $(JOBS) --target ostrel_tests ostrel_docs)

# Only what the tests run: the test programs, the application and its decoder
# (not the benchmarks and the learning tools).
build-asan: deps
	@$(call TIMED,build with ASan/UBSan,cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF -DOSTREL_TOOLS=OFF && cmake --build $(ASAN_BUILD) -j $(JOBS) --target ostrel_tests)

# Without precompiled headers: a file of the application that misses an
# #include fails here.
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON -DOSTREL_PCH=OFF -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF -DOSTREL_TOOLS=OFF -DOSTREL_WINDOW=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target ostrel_fuzz

demo: build
	bash scripts/demo.sh $(BUILD)/ostrel

# Opens the application on the demo clips (private data folder, no sign-in).
app: build
	bash scripts/open-demo.sh $(BUILD)/ostrel

# The sanitizer and fuzz builds are made by the test run, which runs the
# page tests meanwhile.
test: build-tests
	bash scripts/run-tests.sh $(BUILD) $(ASAN_BUILD)

# Renews the README's pictures in docs/screenshots from the page tests that
# take them (a plain test run writes them under the build folder instead).
screenshots: build
	cd tests/e2e && OSTREL_BIN="$(abspath $(BUILD))/ostrel" OSTREL_SHOTS_DIR="$(CURDIR)/docs/screenshots" node --test --test-concurrency=1 ./board.test.mjs ./picks.test.mjs
	cd tests/e2e && OSTREL_BIN="$(abspath $(BUILD))/ostrel" OSTREL_SHOTS_DIR="$(CURDIR)/docs/screenshots" node ./board-shots.mjs

bench: build
	bash scripts/run-benches.sh $(BUILD)

# The crash harness's long series: every operation killed at 200 random
# instants and run under 50 random file-size limits (`make test` runs a few
# of each). Prints kills and violations per operation; CRASH_SEED repeats a run.
CRASH_KILLS ?= 200
CRASH_DISK ?= 50
crash-test: build
	$(BUILD)/tests/ostrel_crash_harness --kills $(CRASH_KILLS) --full-disk $(CRASH_DISK) $(if $(CRASH_SEED),--seed $(CRASH_SEED))

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

# The Debian package $(PACKAGE_BUILD)/ostrel_VERSION_amd64.deb, built for any
# x86-64 machine (not just this one's instruction set).
package: deps
	cmake -S . -B $(PACKAGE_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DOSTREL_NATIVE=OFF -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF -DOSTREL_TOOLS=OFF -DOSTREL_WINDOW=ON
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD)
