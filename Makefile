# make test: installs what is missing, builds, runs every test (plain and sanitized)
#            and each fuzz target briefly on its corpus.
# make fuzz: runs each fuzz target for FUZZ_SECONDS (default 60 s each).
# make demo: reads and writes the simulator's demo plant through the driver.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS ?= 2
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 12

.PHONY: all setup build build-asan build-fuzz test test-plain test-asan test-fuzz fuzz demo clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZYL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j$(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

# The fuzz targets want clang and its fuzzer runtime: a build of their own.
build-fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYL_FUZZ=ON \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) --target fuzzers -j$(JOBS)

test-fuzz: build-fuzz
	@bash scripts/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

fuzz: build-fuzz
	@bash scripts/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

test: test-plain test-asan test-fuzz

demo: build
	@echo "demo: the driver against the simulator arrives with the simulator and the transactions"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
