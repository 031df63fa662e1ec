# Top-level commands. `make test` and `make demo` install what is missing and build first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SANITIZE_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# Options of the sanitizer pass; the suppression files say why each entry is there.
# intercept_tls_get_addr=0: GCC 12's runtime takes a dynamic TLS block that happens to start 16
# bytes into a page for an old glibc's block with a header and reads a garbage range from it;
# the leak check at exit then dies in its tracer ("Tracer caught signal 11"), depending only on
# where the allocator put the block.
ASAN_OPTIONS ?= detect_leaks=1:detect_stack_use_after_return=0:intercept_tls_get_addr=0
UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/tools/ubsan.supp
LSAN_OPTIONS ?= suppressions=$(CURDIR)/tools/lsan.supp
# Seconds each fuzz target runs in `make fuzz` (at most 60), and all of them together.
FUZZ_SECONDS ?= 60
FUZZ_TOTAL_SECONDS ?= 600

.PHONY: all deps configure build test demo installation bench sanitize fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Builds only what the demo runs (deliverables, stand-ins, demo tools); `make test` builds everything.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target demo_deps
	@bash tools/demo.sh $(BUILD)

# The installation a run uses (README, "Your first strategy"): builds what a run needs, then
# tools/make-install.sh. make installation DEST=DIR [BARS=FILE]
installation: configure
	@if [ -z "$(DEST)" ]; then echo "usage: make installation DEST=DIR [BARS=FILE]" >&2; exit 2; fi
	cmake --build $(BUILD) -j $(JOBS) --target demo_deps
	@bash tools/make-install.sh --build $(BUILD) "$(DEST)" $(if $(BARS),"$(BARS)")

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target bench
	@bash tools/run-benchmarks.sh $(BUILD)

# The C++ test executables and the fuzz-input replays built with AddressSanitizer and UBSan in a
# build folder of their own, and run (labels: cmake/qmx.cmake).
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQMX_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target sanitize_tests
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=$(ASAN_OPTIONS) UBSAN_OPTIONS=$(UBSAN_OPTIONS) LSAN_OPTIONS=$(LSAN_OPTIONS) \
	  ctest -L cxx --output-on-failure -j $(JOBS) --timeout 900

# The fuzz targets built with clang's libFuzzer; each runs FUZZ_SECONDS on its corpus (fuzz/README.md).
fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TOTAL_SECONDS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
