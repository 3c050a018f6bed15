# Front door. `make demo` runs the whole system on this machine; `make test` runs
# the tests. Both install what is missing first (scripts/setup).
FUZZ_SECONDS ?= 20

.PHONY: setup build test test-sanitize fuzz bench demo demo-serial format clean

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

# Builds every libFuzzer target with clang and runs each for FUZZ_SECONDS.
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz
	bash scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

bench: build
	for b in build/default/bench/bench_*; do "$$b"; done

demo: build
	bash scripts/demo

# The same with the real gateway: quillmar-gateway and simulated meters on a
# Modbus RTU line (a socat pseudo-terminal pair).
demo-serial: build
	DEMO_GATEWAY=serial bash scripts/demo

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build .demo
