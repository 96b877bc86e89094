# Wraps the CMake presets. `make demo` and `make test` do the whole set-up on a fresh machine.
PRESET ?= default
BUILD  ?= build

.PHONY: all deps build test demo bench fuzz format tidy clean

all: build

# Installs the Debian packages the build and tests need, when some are missing.
deps:
	@.ci/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

demo: build
	tools/qvtool/demo.sh $(BUILD)

bench: build
	@set -e; for b in $(BUILD)/*_bench; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

# Each fuzzer runs FUZZ_SECONDS on a copy of its seed corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target hostile_card_fuzz
	@set -e; for f in build-fuzz/*_fuzz; do \
	  name=$$(basename $$f); mkdir -p build-fuzz/corpus/$$name; \
	  cp -n fuzz/corpus/$$name/* build-fuzz/corpus/$$name/ 2>/dev/null || true; \
	  echo "== $$name"; $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/corpus/$$name; \
	done

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

tidy: build
	git ls-files 'src/*.cpp' 'devices/*.cpp' 'tools/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf $(BUILD) build-debug build-fuzz
