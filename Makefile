# The two commands a newcomer needs: `make run` and `make test`.
.PHONY: all setup build dist run test bench clean

PRESETS := linux windows

all: build

setup:
	@bash scripts/setup

# Each preset configures, builds and installs its module into dist/.
build: setup
	@set -e; for p in $(PRESETS); do \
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

bench: build
	cmake --build --preset linux --target bench
	@bash bench/run.sh

clean:
	rm -rf build dist
