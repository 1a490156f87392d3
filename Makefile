# The two commands of the README: `make run` and `make test`.
.PHONY: run test deps build-release build-test image format ffs bench

deps:
	@scripts/install-deps.sh

build-release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

build-test: deps
	cmake --preset test >/dev/null
	cmake --build --preset test

# Boots the default simulated platform and prints the boot report.
run: build-release
	build/release/tools/socsim/socsim $(ARGS)

# Builds the test configuration (AddressSanitizer, UBSan) and runs the whole suite.
test: build-test
	ctest --preset test

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Builds and checks the 32-bit image, prints its size and sections, and the instructions and
# peak stack of each run of the image on the default platform under the emulator.
image: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target image imagecheck socsim
	build/release/imagecheck build/release/image/SocInitPeim.efi
	build/release/tools/socsim/socsim --engine emulated | sed -n '/^Runs/,/^$$/p'

# The module as a PEIM firmware file: build/release/firmware/SocInitPeim.ffs (docs/firmware.md).
ffs: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target ffs


# Benchmarks of the MTRR computation (not part of the test suite).
bench: build-release
	build/release/bench/mtrr_bench
