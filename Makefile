# The two commands of the README. Each installs what is missing, configures, builds, then runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps ui configure build run test clean

deps:
	@./scripts/setup-deps.sh

# The front-end's bundle (ui/dist) comes before the C++ build, which embeds it.
ui: deps
	@./scripts/build-ui.sh

configure: ui
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@./scripts/run.sh $(BUILD)

# Tests run on a sanitizer build in its own folder, then the bounded fuzz runs.
test: deps
	@./scripts/test.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz ui/dist ui/dist-demo
