# The two commands that matter:
#   make run   - set up, build and start Tamboril
#   make test  - set up, build and run every test
JOBS ?= $(shell nproc)
BUILD ?= build
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan

.PHONY: setup build run test test-main test-tsan bench clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD)

test: setup
	@scripts/test-all $(BUILD) $(TSAN_BUILD) $(JOBS) $(ASAN_BUILD)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@scripts/run-benches $(BUILD)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
