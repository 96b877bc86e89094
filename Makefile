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

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

tidy: build
	git ls-files 'src/*.cpp' 'devices/*.cpp' 'tools/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf $(BUILD) build-debug
