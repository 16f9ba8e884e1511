# The two commands a newcomer needs: `make run` and `make test`.
.PHONY: all setup build dist run test e2e bench fuzz clean

# The game builds whose modules ship; each preset configures, builds, and
# installs its module into dist/. The 32-bit ones are tested in the test
# guest (scripts/test-32), since this machine runs no 32-bit code.
PRESETS := linux windows
GUEST_PRESETS := linux32 windows32
# Checks that never ship: the Linux module, tests and tools under ASan and
# UBSan, and short runs of the fuzz targets.
CHECKS := asan fuzz

all: build

setup:
	@bash scripts/setup

build: setup
	@set -e; for p in $(PRESETS) $(GUEST_PRESETS); do \
	  cmake --preset $$p; \
	  cmake --build --preset $$p; \
	  cmake --install build/$$p; \
	done

# The release archive a player or server owner installs from.
dist: build
	@cmake -P cmake/release.cmake

run: build
	@bash tools/demo.sh

test: dist
	@set -e; for p in $(PRESETS); do ctest --preset $$p; done
	@set -e; for p in $(CHECKS); do \
	  cmake --preset $$p; \
	  cmake --build --preset $$p; \
	  ctest --preset $$p; \
	done
	@bash scripts/test-32 $(GUEST_PRESETS)
	@bash tests/e2e/run.sh

# Two players with real Mumble clients and a real Mumble server, 1.3 and 1.5:
# what the listener hears, row by row, and the chart build/e2e/e2e-circle.png.
e2e: setup
	@cmake --preset linux
	@cmake --build --preset linux
	@bash tests/e2e/run.sh

bench: build
	cmake --build --preset linux --target bench
	@bash bench/run.sh

# Each fuzz target for FUZZ_SECONDS (default 120), keeping what it finds in
# build/fuzz/corpus/ for the next run.
FUZZ_SECONDS ?= 120
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz
	@set -e; for f in link monitor settings; do \
	  QUILLOP_CORPUS=build/fuzz/corpus/$$f bash tests/fuzz/run.sh build/fuzz/tests/fuzz/$${f}_fuzzer \
	    tests/fuzz/seeds/$$f -max_total_time=$(FUZZ_SECONDS); \
	done

clean:
	rm -rf build dist
