# Two commands do everything on a fresh Debian 12 machine:
#   make run    set up, build and start the desktop app
#   make test   set up, build the test configuration and run every test
#
# The set-up (Debian packages, npm ci) and the web build are done again only
# when what they read has changed since their last run, which a stamp under
# .make/ records; a fresh clone has no stamps, so its first command does
# everything. CMake is configured once per build directory; after that
# Ninja re-runs it by itself when a CMakeLists.txt or the module list changes.
.PHONY: setup web build build-test build-bench run test sanitizer-test bench lint tidy update-package clean FORCE

JOBS ?= $(shell nproc)

# A compiler cache for the C and C++ builds (both CMake builds and the fuzz
# targets), kept outside the checkout so that the next clean clone on the same
# machine reuses it; paths under the checkout are hashed relative to it, so
# clones in other folders share its entries. Looked up when a recipe runs,
# because a fresh machine only has ccache once the set-up has installed it.
CCACHE = $(shell command -v ccache)
export CCACHE_DIR ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/vorthanepos-ccache
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CMAKE_C_COMPILER_LAUNCHER ?= $(CCACHE)
export CMAKE_CXX_COMPILER_LAUNCHER ?= $(CCACHE)
BUILD ?= build
TEST_BUILD ?= build-test
BENCH_BUILD ?= build-bench
SANITIZER_BUILD ?= build-asan
# The test build is compiled for its compile time, which is most of what a
# test run costs on a small machine: light optimisation and line tables only.
# It keeps the assertions on, so a broken invariant stops the test that met it.
# The benchmarks have a build of their own, optimised as a release is, so
# that they measure what a shop runs; the tests do not build them.
TEST_OPT_FLAGS := -O1 -g1
BENCH_OPT_FLAGS := -O2 -g1 -DNDEBUG
STAMPS := .make

# What the web build reads: everything under web/ but its installed
# packages, its outputs, and the tests and benchmarks it does not ship.
WEB_INPUTS := $(shell find web \( -path web/node_modules -o -path web/dist -o -path web/dist-store -o -path web/tests -o -path web/bench \) -prune \
                -o -type f ! -name '*.test.ts' ! -name '*.test.tsx' -print)
WEB_OUTPUTS := web/dist/index.html web/dist-store/store-bundle.js

setup: $(STAMPS)/setup
$(STAMPS)/setup: scripts/setup.sh scripts/packages.txt web/package-lock.json
	scripts/setup.sh
	@mkdir -p $(STAMPS) && touch $@

web: $(STAMPS)/web
$(STAMPS)/web: $(STAMPS)/setup $(WEB_INPUTS) $(if $(filter-out $(wildcard $(WEB_OUTPUTS)),$(WEB_OUTPUTS)),FORCE)
	cd web && npm run build
	@mkdir -p $(STAMPS) && touch $@

build: web
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Configured again when its flags are not those above, so a change of them
# reaches a build directory made before.
build-test: web
	@test -f $(TEST_BUILD)/build.ninja && grep -qxF 'CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=$(TEST_OPT_FLAGS)' $(TEST_BUILD)/CMakeCache.txt \
	  && grep -qxF 'VORTHANE_WARNINGS_AS_ERRORS:BOOL=ON' $(TEST_BUILD)/CMakeCache.txt \
	  || cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTHANE_AUTOMATION=ON -DVORTHANE_WARNINGS_AS_ERRORS=ON \
	  -DVORTHANE_BENCHMARKS=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TEST_OPT_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TEST_OPT_FLAGS)"
	cmake --build $(TEST_BUILD) -j $(JOBS)

build-bench: web
	@test -f $(BENCH_BUILD)/build.ninja || cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTHANE_AUTOMATION=ON \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(BENCH_OPT_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(BENCH_OPT_FLAGS)"
	cmake --build $(BENCH_BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/vorthanepos

# Every stage runs even when one before it failed; any failure fails the run.
test: build-test
	scripts/in-netns.sh scripts/run-tests.sh $(TEST_BUILD); status=$$?; \
	  $(SANITIZER_TESTS) || status=1; \
	  $(MAKE) --no-print-directory lint || status=1; exit $$status

# The test programs closest to memory, with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitizer-tests.sh). After the test
# build, whose cached objects it reuses for what it does not instrument.
SANITIZER_TESTS = TEST_OPT_FLAGS="$(TEST_OPT_FLAGS)" scripts/in-netns.sh scripts/sanitizer-tests.sh $(SANITIZER_BUILD)
sanitizer-test: build-test
	$(SANITIZER_TESTS)

# The style the tools keep: C++ as clang-format leaves it, the web code as
# prettier leaves it (stylesheets excepted) and clean under eslint.
# scripts/format.sh formats all; make test ends with this check.
lint: setup
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r -n 50 -P $(JOBS) clang-format --dry-run --Werror
	cd web && npx prettier --check "**/*.{ts,tsx,mts,mjs,js}" && npx eslint .

# clang-tidy-16 with the checks of .clang-tidy over the test build's own
# translation units (scripts/tidy.sh); fails on any finding.
tidy: build-test
	scripts/tidy.sh $(TEST_BUILD) $(JOBS)

# A signed update package of $(BUILD) at VERSION (scripts/make-update-package).
update-package: build
	@test -n "$(VERSION)" || { echo "make update-package VERSION=x.y.z [UPDATE_KEY=minisign.key] [UPDATE_URL=https://host/path/]"; exit 1; }
	scripts/make-update-package $(BUILD) $(VERSION) $(if $(UPDATE_KEY),--key $(UPDATE_KEY)) $(if $(UPDATE_URL),--url $(UPDATE_URL))

bench: build-bench
	scripts/in-netns.sh bench/run.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD) web/dist web/dist-store $(STAMPS)
