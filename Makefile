# Entry points named in the README. Each target installs what it needs first.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps build run test unit fuzz bench sanitize clean

all: build

deps:
	bash scripts/install-deps.sh

# Configured once: ninja re-runs CMake by itself when a build file changes.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

# Installs, builds only what it runs (the host and the plug-in), and starts them on the embedded defaults.
run: deps $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) torvane-host torvane
	bash scripts/run.sh

# Installs, builds and runs every test: fuzz smoke runs, sanitizer runs, then the unit and end-to-end tests.
test: deps
	bash scripts/test.sh

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz: deps
	bash scripts/fuzz.sh

bench: build
	bash scripts/bench.sh

clean:
	rm -rf build build-fuzz build-san
