# The two commands a newcomer needs: `make run` and `make test`.
.PHONY: all setup build run test bench clean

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

bench: build
	cmake --build --preset linux --target bench
	@bash bench/run.sh

clean:
	rm -rf build dist
