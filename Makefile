# make test   - install dependencies, build, run the suite (plain, ASan+UBSan,
#               TSan for the concurrency tests) and the fuzz smoke runs
# make demo   - run the agent end to end against the embedded test servers
# make bench  - build and run the benchmarks
# make fuzz   - run each fuzz target for FUZZ_SECONDS (default 30)
# make check-threads - clang's -Wthread-safety over every source (part of make test)
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CTEST = ctest --output-on-failure --no-tests=error -j$(JOBS)

.PHONY: all setup build check-threads test test-plain test-asan test-tsan fuzz bench demo clean

all: build

setup:
	@bash scripts/setup

build: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j$(JOBS)

check-threads: build
	bash scripts/check-threads build $(JOBS)

test-plain: build
	cd build && $(CTEST)

test-asan: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_SANITIZE=address
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST) -LE nosan

test-tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_SANITIZE=thread
	cmake --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) -L concurrency -LE nosan

fuzz-build: setup
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
	cmake --build build-fuzz -j$(JOBS)

fuzz: fuzz-build
	bash scripts/fuzz build-fuzz $(FUZZ_SECONDS)

test: check-threads test-plain test-asan test-tsan fuzz

bench: build
	bash scripts/bench build

demo: build
	bash scripts/demo build

clean:
	rm -rf build build-asan build-tsan build-fuzz
