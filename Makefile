# `make test` and `make run` both set up the machine, configure and build first. `make run`
# installs only what building and running need, and builds the program alone in build/run.
PRESET ?= default
# Extra ctest options, for example CTEST_FLAGS=-j3 on a shared machine.
CTEST_FLAGS ?=

.PHONY: setup configure build test run clean

setup:
	@scripts/setup

configure: setup
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET) $(CTEST_FLAGS)

run:
	@scripts/setup run
	@cmake --preset run >/dev/null
	@cmake --build --preset run
	@echo "Quillet: the desktop program is not built yet; the core library and its tests are."

clean:
	rm -rf build
