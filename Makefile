# make test: installs what is missing, builds, runs every test (plain and sanitized)
#            and each fuzz target briefly on its corpus; prints each phase's time.
# make fuzz: runs each fuzz target for FUZZ_SECONDS (default 60 s each).
# make soak: the fault-injection soak against the simulator (SOAK_TRANSACTIONS, 3000).
# make demo: reads and writes the simulator's demo plant through the driver.
# make check-targets: the documented targets, each run in a fresh clone of HEAD.
# make gateway: zylgate serving the simulator's demo plant over HTTP (GATEWAY_LISTEN, 127.0.0.1:8080).
# make bench: builds and runs the benchmarks; a table, bench/results.json and bench/results.svg.
# make python-reference: the Python package's reference from its docstrings, $(BUILD)/doc/python.md.
# make install: the plain build installed to PREFIX (/usr/local), DESTDIR honoured.
# make package: the .deb pair in $(BUILD)/packages, the Windows zip in $(WIN_BUILD)/packages.
# make deb: the .deb pair alone in $(DEB_BUILD)/packages: no Windows build, no tests.
#
# Each build installs at most its own packages (scripts/setup.sh MODE); only
# make setup and make test add Wine, the i386 architecture or an emulator.
# SET_UP_DONE=1 skips those set-up steps (make test's phases, after its own set-up).
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
WIN_BUILD ?= build-win
FUZZ_BUILD ?= build-fuzz
DEB_BUILD ?= build-deb
JOBS ?= 2
CMAKE_FLAGS ?=
PREFIX ?=
# The project's own builds treat warnings as errors; a packager's cmake does not.
PROJECT_FLAGS := -DZYL_WERROR=ON
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 12
SOAK_TRANSACTIONS ?= 3000
SOAK_SECONDS ?= 900
SOAK_FAULT_RATE ?= 0.02
SOAK_SEED ?=
GATEWAY_LISTEN ?= 127.0.0.1:8080

# The one configure rule: $(call configure,FOLDER,FLAGS[,ENVIRONMENT]).
configure = $(3) cmake -S . -B $(1) $(PROJECT_FLAGS) $(2) >/dev/null
# The plain build's flags; the benchmarks join it when make bench asks (ZYL_BENCH).
PLAIN_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYL_WIN_BUILD_DIR=$(abspath $(WIN_BUILD)) $(CMAKE_FLAGS)

.PHONY: all setup setup-build setup-bench setup-node setup-cross setup-fuzz setup-package build build-asan build-tsan \
  build-win build-fuzz test test-plain test-asan test-tsan test-fuzz fuzz soak demo gateway bench install package deb \
  clean python-reference check-targets

all: build

setup:
	@$(if $(SET_UP_DONE),true,bash scripts/setup.sh all)

setup-build setup-bench setup-node setup-cross setup-fuzz setup-package:
	@$(if $(SET_UP_DONE),true,bash scripts/setup.sh $(@:setup-%=%))

# The plain build also runs the Windows tests: the DLLs of $(WIN_BUILD) under Wine.
build: setup-build
	$(call configure,$(BUILD),$(PLAIN_FLAGS))
	cmake --build $(BUILD) -j$(JOBS)

# The 32-bit Windows DLLs and test programs, cross-built with MinGW-w64.
build-win: setup-cross
	$(call configure,$(WIN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake)
	cmake --build $(WIN_BUILD) -j$(JOBS)

build-asan: setup-build
	$(call configure,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=Debug -DZYL_SANITIZE=ON $(CMAKE_FLAGS))
	cmake --build $(ASAN_BUILD) -j$(JOBS)

# The Windows and package tests need what only the full set-up brings.
test-plain: setup build build-win
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

# Hosts run lines on several threads: the tests that do so (the shipped library
# from four threads, the port layer, zylgate with its line, store, HTTP and
# MQTT threads, the host API's lines and relays), labelled threads, under
# ThreadSanitizer in a build of their own that builds just what they run (each
# such test names a target).
build-tsan: setup-build
	$(call configure,$(TSAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYL_TSAN=ON $(CMAKE_FLAGS))
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target \
	  $$(ctest --test-dir $(TSAN_BUILD) -N -L threads | sed -n 's/^ *Test *#[0-9]*: //p')

# One at a time: under ThreadSanitizer's slowdown two service tests side by side
# on two cores crowd each other's time-outs.
test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath tests/zylgate/tsan.supp) \
	  ctest --test-dir $(TSAN_BUILD) -L threads --output-on-failure

# The fuzz targets want clang and its fuzzer runtime: a build of their own.
build-fuzz: setup-fuzz
	$(call configure,$(FUZZ_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYL_FUZZ=ON $(CMAKE_FLAGS),CC=clang CXX=clang++)
	cmake --build $(FUZZ_BUILD) --target fuzzers -j$(JOBS)

test-fuzz: build-fuzz
	@bash scripts/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

fuzz: build-fuzz
	@bash scripts/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Each phase in turn, the full set-up first and once, and the time each took
# printed at the end (scripts/test_phases.sh). Each build makes only what its
# tests run: the plain and ASan builds every test, the TSan build the threads tier.
test:
	@bash scripts/test_phases.sh "$(MAKE) SET_UP_DONE=1" "set-up=setup SET_UP_DONE=" \
	  "fuzz build=build-fuzz" "fuzz=test-fuzz" "plain build=build build-win" "plain tests=test-plain" \
	  "ASan build=build-asan" "ASan tests=test-asan" "TSan build=build-tsan" "TSan tests=test-tsan"

# The shipped library against zylsim with every fault mode at SOAK_FAULT_RATE, for
# SOAK_TRANSACTIONS reads and writes or SOAK_SECONDS, whichever ends first.
soak: build
	$(BUILD)/bin/zylsoak --transactions $(SOAK_TRANSACTIONS) --seconds $(SOAK_SECONDS) \
	  --fault-rate $(SOAK_FAULT_RATE) $(if $(SOAK_SEED),--seed $(SOAK_SEED))

# zylpoll starts zylsim on a pseudo-terminal and polls its demo plant: the
# process value follows the set point that the demo writes every fourth round.
# Only what it runs is built: the driver, its host log library, zylsim, zylpoll.
demo: setup-build
	$(call configure,$(BUILD),$(PLAIN_FLAGS))
	cmake --build $(BUILD) -j$(JOBS) --target zyltorm modrak zylsim zylpoll
	$(BUILD)/bin/zylpoll --count 12 --interval 500

# Only what the gateway demo needs is built.
gateway: setup-build
	$(call configure,$(BUILD),$(PLAIN_FLAGS))
	cmake --build $(BUILD) -j$(JOBS) --target zylgate zylsim
	@bash scripts/gateway_demo.sh $(BUILD) $(GATEWAY_LISTEN)

# Only what the benchmarks need is built, in the plain build folder, with the
# benchmarks' own packages (Google Benchmark, libmodbus: setup.sh bench) and the
# Sparkplug benchmark's Node.js host (setup.sh node).
bench: setup-bench setup-node
	$(call configure,$(BUILD),$(PLAIN_FLAGS) -DZYL_BENCH=ON)
	cmake --build $(BUILD) -j$(JOBS) --target bench_cpu bench_line zylgate zylsim
	python3 bench/report.py --build $(BUILD) --json bench/results.json --svg bench/results.svg

python-reference: setup-build
	$(call configure,$(BUILD),$(PLAIN_FLAGS))
	cmake --build $(BUILD) --target python_reference

# PREFIX=/opt/zyltorm for another prefix; DESTDIR=/tmp/stage to stage the tree.
# Hosts linked with the host library find it through ld.so's cache, which a
# real install (root, no DESTDIR) brings up to date.
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" -eq 0 ]; then ldconfig; fi

package: build build-win setup-package
	cd $(BUILD) && cpack
	cd $(WIN_BUILD) && cpack

# The .deb pair alone, from a build of what it ships: no Windows build, no tests.
deb: setup-package
	$(call configure,$(DEB_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYL_TESTS=OFF $(CMAKE_FLAGS))
	cmake --build $(DEB_BUILD) -j$(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB

# The documented targets from a fresh clone of HEAD, one by one and timed
# (scripts/check_targets.sh); too long for make test, run before a release.
check-targets:
	@bash scripts/check_targets.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(WIN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD)
