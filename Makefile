# make test: installs what is missing, builds, runs every test (plain and sanitized).
# make demo: reads and writes the simulator's demo plant through the driver.
# make bench: builds and runs the benchmarks; a table, bench/results.json and bench/results.svg.
BUILD ?= build
ASAN_BUILD ?= build-asan
WIN_BUILD ?= build-win
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: all setup build build-asan build-win test test-plain test-asan demo bench clean

all: build

setup:
	@bash scripts/setup.sh

# The plain build also runs the Windows tests: the DLLs of $(WIN_BUILD) under Wine.
build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYL_WIN_BUILD_DIR=$(abspath $(WIN_BUILD)) \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

# The 32-bit Windows DLLs and test programs, cross-built with MinGW-w64.
build-win: setup
	cmake -S . -B $(WIN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	  >/dev/null
	cmake --build $(WIN_BUILD) -j$(JOBS)

build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZYL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j$(JOBS)

test-plain: build build-win
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

test: test-plain test-asan

# zylpoll starts zylsim on a pseudo-terminal and polls its demo plant: the
# process value follows the set point that the demo writes every fourth round.
demo: build
	$(BUILD)/bin/zylpoll --count 12 --interval 500

# Only what the benchmarks need is built, in the plain build folder.
bench: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYL_WIN_BUILD_DIR=$(abspath $(WIN_BUILD)) \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS) --target bench_cpu bench_line
	python3 bench/report.py --build $(BUILD) --json bench/results.json --svg bench/results.svg

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN_BUILD)
