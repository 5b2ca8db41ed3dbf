# Entry points named in the README. Each target installs what it needs first.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps build run test unit fuzz bench sanitize clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	ninja -C $(BUILD) -j $(JOBS)

# Installs, builds and runs the host with the plug-in on the embedded defaults.
run: build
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
