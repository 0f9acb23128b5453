# make test   - install dependencies, build, run the suite (plain, ASan+UBSan,
#               TSan for the concurrency tests), the lock-discipline check and
#               the fuzz smoke runs; each build's tests run while the next
#               build compiles (scripts/test)
# make demo   - build the agent and the two test servers, run the agent end
#               to end against them and print a verdict (exit 1 on failure)
# make bench  - build and run the benchmarks
# make bench-longrun - the agent binary for LONGRUN_MINUTES (default 30): does
#               its memory level off? (bench_longrun; LONGRUN_FLAGS adds
#               flags, e.g. candidates to run side by side)
# make fuzz   - run each fuzz target for FUZZ_SECONDS (default 30)
# make check-threads - clang's -Wthread-safety over every source (part of make test)
# make check-includes - every target includes only headers of the libraries
#               its own CMake call names (part of make test)
#
# One stage at a time: test-plain, test-asan, test-tsan (each builds its tree
# and runs its tests), fuzz. The build-* and check-* targets are the halves
# of a stage: build a tree, or run the tests of a tree already built.
#
# Parallel jobs: one per core, as many as the available memory holds
# (scripts/jobs); JOBS=<n> overrides. Worked out once per make.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell bash scripts/jobs)
endif
FUZZ_SECONDS ?= 30
CTEST = ctest --output-on-failure --no-tests=error -j$(JOBS)
CMAKE_CONFIGURE = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The sanitizer runs leave out tests labelled "nosan" and the "slow" ones
# (which wait out one of the product's minute-long periods).
SAN_EXCLUDE = -LE 'nosan|slow'

.PHONY: all setup build build-asan build-tsan check-plain check-asan check-tsan check-threads check-includes \
        test test-plain test-asan test-tsan fuzz-build fuzz-run fuzz bench bench-longrun demo clean

all: build

setup:
	@bash scripts/setup

build: setup
	$(CMAKE_CONFIGURE) -S . -B build
	cmake --build build -j$(JOBS)

build-asan: setup
	$(CMAKE_CONFIGURE) -S . -B build-asan -DAGENT_SANITIZE=address
	cmake --build build-asan -j$(JOBS)

build-tsan: setup
	$(CMAKE_CONFIGURE) -S . -B build-tsan -DAGENT_SANITIZE=thread
	cmake --build build-tsan -j$(JOBS)

check-threads: build
	bash scripts/check-threads build $(JOBS)

check-includes: build
	python3 scripts/check-includes build

check-plain:
	cd build && $(CTEST)

check-asan:
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) $(SAN_EXCLUDE)

check-tsan:
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) -L concurrency $(SAN_EXCLUDE)

test-plain: build
	$(MAKE) --no-print-directory check-plain

test-asan: build-asan
	$(MAKE) --no-print-directory check-asan

test-tsan: build-tsan
	$(MAKE) --no-print-directory check-tsan

fuzz-build: setup
	$(CMAKE_CONFIGURE) -S . -B build-fuzz -DAGENT_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
	cmake --build build-fuzz -j$(JOBS)

fuzz-run:
	bash scripts/fuzz build-fuzz $(FUZZ_SECONDS)

fuzz: fuzz-build
	$(MAKE) --no-print-directory fuzz-run

test: setup
	bash scripts/test $(JOBS) $(FUZZ_SECONDS)

bench: build
	bash scripts/bench build

LONGRUN_MINUTES ?= 30
bench-longrun: build
	build/bench/bench_longrun --minutes=$(LONGRUN_MINUTES) $(LONGRUN_FLAGS)

# Only what the demo runs: the agent and the two test servers.
demo: setup
	$(CMAKE_CONFIGURE) -S . -B build
	cmake --build build -j$(JOBS) --target agent backup-testserver vexno-testserver
	bash scripts/demo build

clean:
	rm -rf build build-asan build-tsan build-fuzz
