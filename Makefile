# Thin front door over CMake presets. See README.md.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all build test run target asan release clean

all: build

$(BUILD)/build.ninja:
	cmake --preset default

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	$(BUILD)/bin/boardsim demo

target: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target target-images

asan:
	cmake --preset asan
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The release configuration (what ships: assertions and debug output compiled
# out of the firmware), with every test run against it.
release:
	cmake --preset release
	cmake --build build-release -j $(JOBS)
	ctest --test-dir build-release --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-release
