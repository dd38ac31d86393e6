# The two commands of the README: `make run` and `make test`. Everything else here is
# a convenience for developers.

JOBS       ?= $(shell nproc)
# Most tests spend their time waiting (on loopback sockets, timers, SQLite and the
# servers they start), so ctest runs more of them at once than there are cores.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 3 )))
DATA_ROOT  ?= $(CURDIR)/kestrum-data
RELEASE    := build/release
TESTBUILD  := build/test
OPTBUILD   := build/test-opt
FUZZBUILD  := build/fuzz
CMAKE_GEN  := -G Ninja

.PHONY: all deps test-deps build run test unit-test unit-build unit-run fuzz fuzz-build fuzz-build-beside \
        fuzz-test fuzz-run test-optimized opt-build opt-run convergence \
        bench bench-check bench-check-beside format clean

all: build

# `make run` installs only what building and serving need; the tests install the rest.
deps:
	@scripts/install-deps build

test-deps:
	@scripts/install-deps test

# Optimised build of the program, warnings as errors as in the test build; JOBS compiles
# at once (`make run JOBS=2` on a machine short of memory or cores).
build: deps
	@cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BUILD_TESTS=OFF \
	  -DKESTRUM_WERROR=ON >/dev/null
	@cmake --build $(RELEASE) --target kestrum -j $(JOBS)
	@echo "kestrum is at $(RELEASE)/app/kestrum"

# Builds and serves with a data root under ./kestrum-data.
run: build
	@mkdir -p -m 0700 $(DATA_ROOT)
	$(RELEASE)/app/kestrum serve --data-root $(DATA_ROOT)

# Every test: unit and end-to-end tests under the sanitizers, then the fuzz targets for
# a fixed number of inputs each. Tests build unoptimised with line tables only (-g1):
# that halves compile time, and sanitizer reports still name file and line. Each half is
# a build step and a run step (unit-build, unit-run, fuzz-build, fuzz-run), so
# scripts/time-make-test can time them one by one. The fuzz build needs nothing of the
# unit build and runs beside the unit run at the lowest CPU priority (nice 19): the tests
# mostly wait on sockets, timers and the servers they start, and the build takes the
# cores they leave idle without taking any they ask for. The benchmarks' check
# (bench-check) runs beside them at the lowest priority there is, on what both leave.
# Each one's output is printed whole when it ends.
test: unit-build
	@$(MAKE) --no-print-directory --output-sync=target -j3 unit-run fuzz-build-beside \
	  bench-check-beside
	@$(MAKE) --no-print-directory fuzz-run

unit-test: unit-build
	@$(MAKE) --no-print-directory unit-run

unit-build: test-deps
	@cmake -S . -B $(TESTBUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" \
	  -DKESTRUM_SANITIZE=address,undefined -DKESTRUM_WERROR=ON -DKESTRUM_CHECK_BENCH=ON >/dev/null
	@cmake --build $(TESTBUILD) -j $(JOBS)

unit-run:
	@ctest --test-dir $(TESTBUILD) --output-on-failure -j $(TEST_JOBS)

# The unit and end-to-end tests built optimised (-O2 -g, asserts kept), without the
# sanitizers, in a build folder of their own: the server's steps take less time than in
# the sanitizer build and meet the test's reads at other moments, so a test that reads
# what it has not waited for fails here. Not part of `make test`.
test-optimized: opt-build
	@$(MAKE) --no-print-directory opt-run

opt-build: test-deps
	@cmake -S . -B $(OPTBUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DKESTRUM_SANITIZE= -DKESTRUM_WERROR=ON >/dev/null
	@cmake --build $(OPTBUILD) -j $(JOBS)

opt-run:
	@ctest --test-dir $(OPTBUILD) --output-on-failure -j $(TEST_JOBS)

# The network convergence test for longer runs than the short seed list `make test` runs
# (tests/README.md): each seed builds a line of three and a star of four linked servers,
# runs OPS operations with partitions between them, heals every link and reads every
# server until all agree; then the same seeds on a guild pair. It prints each seed's figures and, at the end, the run's
# (seeds, operations, partitions, seconds from the heal until every server agreed: median
# and worst). SEEDS is a list of seeds and ranges ("1-20", "3,7,9"); OPS the operations
# of each seed (partitions come on top); TOPOLOGIES "line", "star" or "line,star";
# LEAVE_OUT=1 leaves out what the short list leaves out while faults wait for their mend
# (kinds_left_out_of_short_list in tests/e2e/network_schedule.cpp); by default every kind
# runs; LIMIT the seconds the servers have to agree after the heal.
SEEDS      ?= 1-10
OPS        ?= 40
TOPOLOGIES ?= line,star
LEAVE_OUT  ?= 0
LIMIT      ?= 30
convergence: unit-build
	@KESTRUM_CONVERGENCE_SEEDS=$(SEEDS) KESTRUM_CONVERGENCE_OPS=$(OPS) \
	  KESTRUM_CONVERGENCE_TOPOLOGIES=$(TOPOLOGIES) KESTRUM_CONVERGENCE_LEAVE_OUT=$(LEAVE_OUT) \
	  KESTRUM_CONVERGENCE_LIMIT=$(LIMIT) KESTRUM_CONVERGENCE_GUILD_SEEDS=$(SEEDS) \
	  $(TESTBUILD)/tests/e2e_tests \
	  --gtest_filter='NetworkConvergence.SeedsOfTheEnvironmentAgreeAfterTheHeal:GuildPairConvergence.*'

fuzz-test: fuzz
	@$(MAKE) --no-print-directory fuzz-run

fuzz fuzz-build: test-deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZBUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DKESTRUM_FUZZ=ON >/dev/null
	@cmake --build $(FUZZBUILD) -j $(JOBS)

fuzz-build-beside:
	@nice -n 19 $(MAKE) --no-print-directory fuzz-build

fuzz-run:
	@ctest --test-dir $(FUZZBUILD) --output-on-failure -j $(JOBS)

# The benchmarks' sources through the compiler's front end in the test build, warnings as
# errors and no program made (KESTRUM_CHECK_BENCH, bench/CMakeLists.txt), so that one that
# no longer compiles fails `make test`. Beside the unit run it takes a core only when
# nothing else wants it: SCHED_IDLE where the system grants it, else nice 19.
IDLE_PRIORITY := $(shell chrt --idle 0 true >/dev/null 2>&1 && echo chrt --idle 0 || echo nice -n 19)

bench-check: unit-build
	@$(MAKE) --no-print-directory bench-check-beside

bench-check-beside:
	@$(IDLE_PRIORITY) cmake --build $(TESTBUILD) --target kestrum_bench_check

# Benchmarks are run by hand; nothing asserts on their timings. They build optimised with
# warnings as errors, as `make build` does; the test build checks that they still compile
# (KESTRUM_CHECK_BENCH, bench/CMakeLists.txt).
bench: test-deps
	@cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BUILD_TESTS=OFF \
	  -DKESTRUM_BUILD_BENCH=ON -DKESTRUM_WERROR=ON >/dev/null
	@cmake --build build/bench
	build/bench/bench/kestrum_bench
	build/bench/bench/kestrum_storage_bench
	build/bench/bench/kestrum_server_bench
	build/bench/bench/kestrum_share_bench

format:
	@command -v clang-format-19 >/dev/null || { echo "make format needs clang-format-19 (apt-get install clang-format-19)"; exit 1; }
	@git ls-files "*.cpp" "*.hpp" | xargs clang-format-19 -i

clean:
	rm -rf build
