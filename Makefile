# The two commands of the README: `make run` and `make test`.
# `make test-long` runs the slow boots of platforms/long/: the host-against-image check and
# the tests of what the module does there.
.PHONY: run test test-long test-plain-build deps build-release build-test image format ffs bench fuzz fuzz-seeds pictures

deps:
	@scripts/install-deps.sh

build-release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

# A test build configured by another compiler than the preset's is configured afresh.
build-test: deps
	@if [ -f build/test/CMakeCache.txt ] && \
	    ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16$$' build/test/CMakeCache.txt; then \
	    cmake --preset test --fresh >/dev/null; fi
	cmake --preset test >/dev/null
	cmake --build --preset test

# Boots the default simulated platform, prints the boot report and writes its picture (the
# memory map and the boot timeline) to build/release/socsim-default.svg.
run: build-release
	build/release/tools/socsim/socsim --svg build/release/socsim-default.svg $(ARGS)

# Builds the test configuration (AddressSanitizer, UBSan) and runs the whole suite, as many
# entries at once as the machine has cores (CTEST_PARALLEL_LEVEL, when set, says how many).
TEST_JOBS ?= $(or $(CTEST_PARALLEL_LEVEL),$(shell nproc))
test: build-test
	ctest --preset test -j $(TEST_JOBS)

# A build as a user makes it, without the project's presets: `cmake -S . -B DIR
# -DCMAKE_BUILD_TYPE=Release` with the compiler PLAIN_CXX (g++ by default; clang++-16 is the
# other one we build with), so warnings are not errors; then its MTRR tests. CI runs it after
# the suite.
PLAIN_CXX ?= g++
PLAIN_DIR := build/plain-$(notdir $(PLAIN_CXX))
test-plain-build: deps
	cmake -S . -B $(PLAIN_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=$(PLAIN_CXX) >/dev/null
	cmake --build $(PLAIN_DIR) -j $(TEST_JOBS)
	ctest --test-dir $(PLAIN_DIR) -R mtrr -j $(TEST_JOBS) --output-on-failure

# The boots of platforms/long/, the ones that wait out the module's longest polls (up to a
# minute each, on the optimised build): the host build against the image on each, and the tests
# of what the module does there; each test in a process of its own, all at once, with a line as
# each test and each boot starts and ends (scripts/test-long.sh).
test-long: build-release
	scripts/test-long.sh build/release/tests/image/test_image

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Builds and checks the 32-bit image and prints its size and sections; then the image with each
# MTRR planner held to its budgets (scripts/image-budgets.sh): at most 12 KiB, a notification of
# at most 45 000 instructions (greedy) or 100 000 (exact) on the default platform under the
# emulator, and no run's peak stack above 6 KiB. Fails when one is over.
IMAGE_PLANNERS := build/release/image/planners/SocInitPeim
image: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target image imagecheck socsim image_greedy image_exact
	build/release/imagecheck --map build/release/image/SocInitPeim.map build/release/image/SocInitPeim.efi
	scripts/image-budgets.sh build/release/tools/socsim/socsim $(IMAGE_PLANNERS)

# The module as a PEIM firmware file: build/release/firmware/SocInitPeim.ffs (docs/firmware.md).
ffs: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target ffs


# The sweep as a Slurm job array of 4 on a one-node cluster this starts on the machine (Debian's
# slurm-wlm and munge, installed when missing; root or sudo), its shards merged and compared
# byte for byte with the same sweep run in one process. docs/sweep.md, "On a Slurm cluster".
.PHONY: test-cluster test-cluster-self
test-cluster: build-release
	tests/cluster/test-cluster.sh build/release/tools/socsim/socsim

# The cluster harness's own test, on a stand-in for socsim's sweep (about a minute).
test-cluster-self:
	tests/cluster/self-test.sh

# The picture of the default boot rendered by the headless browser into docs/, as the README
# shows it.
pictures: build-release
	build/release/tools/socsim/socsim --svg build/release/socsim-default.svg >/dev/null
	scripts/render-svg.sh build/release/socsim-default.svg docs/socsim-default.png
	@echo "docs/socsim-default.png rendered from build/release/socsim-default.svg"

# Benchmarks of the MTRR computation, then the boot's figures beside those of the tree before
# the recording was made compact (scripts/boot-bench.sh builds that tree once, in build/), then
# a sweep boot beside the same boot alone. Not part of the test suite.
bench: build-release
	cmake --build --preset release --target image_greedy image_exact
	build/release/bench/mtrr_bench
	scripts/boot-bench.sh
	build/release/bench/sweep_bench

# Runs every fuzz target for FUZZ_SECONDS (FUZZ_JOBS of them at once) in an optimised copy of
# the test build (build/fuzz), keeping the corpus it grows in build/fuzz/fuzz/corpus; what a
# target finds is in build/fuzz/fuzz/artifacts.
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= 1
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target $$(sed 's/^/fuzz_/' build/fuzz/fuzz/targets.txt)
	xargs -P $(FUZZ_JOBS) -I{} fuzz/run-fuzzer.sh long {} build/fuzz/fuzz/fuzz_{} \
	    build/fuzz/fuzz $(FUZZ_SECONDS) < build/fuzz/fuzz/targets.txt

# Writes the synthetic seeds of fuzz/corpus again (after a change of their generator).
fuzz-seeds: build-test
	build/test/fuzz/fuzz_seeds fuzz/corpus build/test/image/SocInitPeim.efi
