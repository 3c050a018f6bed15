# Front door. `make demo` runs the whole system on this machine; `make test` runs
# the tests. Both install what is missing first (scripts/setup).
FUZZ_SECONDS ?= 20

.PHONY: setup build test test-sanitize test-tsan fuzz bench demo format clean

setup:
	bash scripts/setup

build: setup
	cmake --preset default
	cmake --build --preset default

test: build
	ctest --preset default

test-sanitize: setup
	cmake --preset sanitize
	cmake --build --preset sanitize
	ctest --preset sanitize

# The integration and end-to-end tests, where threads meet, under ThreadSanitizer.
test-tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# Builds every libFuzzer target with clang and runs each for FUZZ_SECONDS.
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz
	bash scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

bench: build
	for b in build/default/bench/bench_*; do "$$b"; done
	bash bench/roundtrip/run

demo: build
	bash scripts/demo

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build .demo
