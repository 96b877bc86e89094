# Wraps the CMake presets. `make demo` and `make test` do the whole set-up on a fresh machine.
# Builds use every core (Ninja's default); JOBS=N lowers it, for the build and for CTest.
PRESET ?= default
BUILD  ?= build
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
JOBS_FLAG := $(if $(JOBS),-j $(JOBS))

.PHONY: all deps configure build test sanitize demo bench fuzz format tidy clean windows windows-deps windows-test

all: build

# Installs the Debian packages the build and tests need, when some are missing.
deps:
	@.ci/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) $(JOBS_FLAG)

# The native suite, the sanitizer suites, then the cross-built Windows suite under Wine; the
# Windows target installs Wine and mingw-w64 (.ci/packages-windows) when they are missing, as
# deps does for the native packages. WINDOWS=0 leaves the Windows suite out.
WINDOWS ?= 1
test: build
	ctest --preset $(PRESET) $(JOBS_FLAG)
	$(MAKE) --no-print-directory sanitize
	@if [ "$(WINDOWS)" = 1 ]; then $(MAKE) --no-print-directory windows-test; \
	else echo "WINDOWS=0: the Windows suite was not run"; fi

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan; the
# install test and the PKCS #11 client tests are left out: a program built without the
# sanitizers cannot link or load the sanitized library and module), and the concurrency suite (label concurrency) under ThreadSanitizer (build-tsan),
# both with clang.
SANITIZE_PRESETS ?= asan tsan
sanitize: deps
	@set -e; for p in $(SANITIZE_PRESETS); do \
	  cmake --preset $$p; \
	  cmake --build --preset $$p $(JOBS_FLAG); \
	  ctest --preset $$p $(JOBS_FLAG); \
	done

# Windows: quorvane.dll, zrpcscdrv.dll, the tools and the test suite as .exe files, cross-built
# with mingw-w64 into build-windows/. libcrypto and GoogleTest for Windows are built once from
# Debian's sources and kept in build-windows/deps.
WIN_DIR ?= build-windows
windows-deps: deps
	@.ci/install-deps .ci/packages-windows
	cmake/windows/build-openssl.sh $(WIN_DIR)/openssl $(WIN_DIR)/deps
	cmake/windows/build-gtest.sh $(WIN_DIR)/gtest $(WIN_DIR)/deps

windows: windows-deps
	cmake --preset windows
	cmake --build --preset windows $(JOBS_FLAG)

# The Windows suite under Wine, in a private prefix made once, with Xvfb for the dialogs.
windows-test: windows
	cmake/windows/wine-prefix.sh $(WIN_DIR)/wineprefix
	cmake/windows/run-tests.sh $(WIN_DIR)/wineprefix $(JOBS_FLAG)

# Only the library, the driver and the two tools the demo runs.
demo: configure
	cmake --build --preset demo $(JOBS_FLAG)
	tools/qvtool/demo.sh $(BUILD)

bench: build
	@set -e; for b in $(BUILD)/*_bench; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done
	@echo "== bench/card_latency.sh (a real card's wait, modelled)"; bench/card_latency.sh $(BUILD)
	@echo "== bench/card_flushes.sh (durable writes per card signature)"; bench/card_flushes.sh $(BUILD)
	@echo "== bench/pcsc_sign.sh (pkcs11-tool --sign through pcscd and qvcard serve)"; bench/pcsc_sign.sh $(BUILD)

# Each fuzzer runs FUZZ_SECONDS on a copy of its seed corpus; a fuzzer without seeds is an error.
# FUZZ_FLAGS adds libFuzzer options (CI: a fixed seed). A finding leaves its input as
# build-fuzz/crash-* (or leak-*, timeout-*) and fails the target; fuzz/README.md tells how to
# replay it. The card targets write the card image after every state-changing command: under
# eatmydata (when installed) its fsync calls return at once, which multiplies their speed.
FUZZ_SECONDS ?= 60
EATMYDATA ?= $(shell command -v eatmydata 2>/dev/null)
FUZZ_FLAGS ?=
FUZZERS ?= hostile_card_fuzz hostile_caller_fuzz cardos_command_fuzz cardos_image_fuzz mp_fuzz
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz $(JOBS_FLAG) --target $(FUZZERS)
	@set -e; for f in build-fuzz/*_fuzz; do \
	  name=$$(basename $$f); seeds=fuzz/corpus/$$(basename $$name _fuzz); \
	  if ! ls "$$seeds"/* >/dev/null 2>&1; then echo "no seed corpus in $$seeds" >&2; exit 1; fi; \
	  mkdir -p build-fuzz/corpus/$$name; cp -n "$$seeds"/* build-fuzz/corpus/$$name/; \
	  echo "== $$name"; \
	  (cd build-fuzz && $(EATMYDATA) ./$$name -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 \
	    $(FUZZ_FLAGS) corpus/$$name); \
	done

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

tidy: build
	git ls-files 'src/*.cpp' 'devices/*.cpp' 'clients/*.cpp' 'tools/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf $(BUILD) build-debug build-asan build-tsan build-fuzz $(WIN_DIR)/build
