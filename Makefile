# `make test` and `make run` both set up the machine, configure and build first.
PRESET ?= default

.PHONY: setup configure build test run clean

setup:
	@scripts/setup

configure: setup
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET)

run: build
	@build/$(PRESET)/desktop/main/quillet-gui $(ARGS)

clean:
	rm -rf build
