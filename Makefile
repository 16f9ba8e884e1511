# The two commands a newcomer needs: `make run` and `make test`.
.PHONY: all setup build run test bench fuzz clean

all: build

setup:
	@bash scripts/setup

build: setup
	cmake --preset linux
	cmake --build --preset linux -j2
	cmake --preset windows
	cmake --build --preset windows -j2

run: build
	@bash tools/demo.sh

test: build
	ctest --preset linux
	ctest --preset windows
	cmake --preset asan
	cmake --build --preset asan -j2
	ctest --preset asan
	cmake --preset fuzz
	cmake --build --preset fuzz -j2
	ctest --preset fuzz

bench: build
	cmake --build --preset linux --target bench
	@bash bench/run.sh

# Each fuzz target for FUZZ_SECONDS (default 120), keeping what it finds in
# build/fuzz/corpus/ for the next run.
FUZZ_SECONDS ?= 120
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j2
	for f in link monitor; do \
	  QUILLOP_CORPUS=build/fuzz/corpus/$$f bash tests/fuzz/run.sh build/fuzz/tests/fuzz/$${f}_fuzzer \
	    tests/fuzz/seeds/$$f -max_total_time=$(FUZZ_SECONDS) || exit 1; \
	done

clean:
	rm -rf build dist
