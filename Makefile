# Two commands do everything on a fresh Debian 12 machine:
#   make run    set up, build and start the desktop app
#   make test   set up, build the test configuration and run every test
.PHONY: setup web build build-test run test bench clean

JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test

setup:
	scripts/setup.sh

web: setup
	cd web && npm run build

build: web
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-test: web
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTHANE_AUTOMATION=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/vorthanepos

test: build-test
	scripts/in-netns.sh scripts/run-tests.sh $(TEST_BUILD)

bench: build-test
	scripts/in-netns.sh bench/run.sh $(TEST_BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) web/dist web/dist-store
