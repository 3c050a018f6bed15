# Front door. `make demo` runs the whole system on this machine; `make test` runs
# the tests; `make package` builds the amd64 and arm64 Debian packages. They
# install what is missing first (scripts/setup, each with the packages of its
# own job).
FUZZ_SECONDS ?= 20
# Tests run side by side: one per core the run may use (nproc counts what
# taskset or a container grants), and at least 8, as most of them wait on
# timers and peers rather than compute (on two cores the sanitizer suite took
# 124 s with -j 2, 69 s with -j 4 and 49 s with -j 8).
TEST_JOBS ?= $(shell n=$$(nproc); echo $$((n > 8 ? n : 8)))

.PHONY: setup build test test-sanitize test-tsan fuzz build-bench bench format clean
.PHONY: setup-demo build-demo build-demo-serial demo demo-serial
.PHONY: setup-arm64 build-arm64 test-arm64 setup-package build-release package check-packages test-systemd

setup:
	bash scripts/setup test

build: setup
	cmake --preset default
	cmake --build --preset default

test: build
	ctest --preset default -j $(TEST_JOBS)

test-sanitize: setup
	cmake --preset sanitize
	cmake --build --preset sanitize
	ctest --preset sanitize -j $(TEST_JOBS)

# The integration and end-to-end tests, where threads meet, under ThreadSanitizer.
test-tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan -j $(TEST_JOBS)

# Builds every libFuzzer target with clang and runs each for FUZZ_SECONDS.
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz
	bash scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

# The arm64 cross build (Release, Debian's hardening flags) and its unit,
# integration and end-to-end tests under qemu. The packages reuse this build.
setup-arm64:
	bash scripts/setup arm64

build-arm64: setup-arm64
	cmake --preset arm64
	cmake --build --preset arm64

test-arm64: build-arm64
	ctest --preset arm64 -j $(TEST_JOBS)

setup-package:
	bash scripts/setup package

build-release: setup-package
	cmake --preset release
	cmake --build --preset release

# Both Debian packages, amd64 and arm64, into build/packages/.
package: setup-package build-release build-arm64
	cpack --preset release
	cpack --preset arm64

check-packages: package
	bash packaging/check build/packages

# The amd64 package booted under systemd as PID 1 in a Debian 12 container:
# installed with apt, started, stopped, killed by its watchdog, removed and
# purged (packaging/systemd-test). The root is cached in build/systemd/.
test-systemd: build-release
	cpack --preset release
	bash packaging/systemd-test build/packages

# The benchmarks have a build of their own (the bench preset: the default
# build's flags, no tests), so the builds that only test do not compile them.
# CI builds them too, so that a change to what they call cannot leave them
# broken until someone next measures.
build-bench: setup
	cmake --preset bench
	cmake --build --preset bench

bench: build-bench
	for b in build/bench/bench/bench_*; do "$$b"; done
	bash bench/roundtrip/run

# The demo installs and builds only what it runs: no test packages, no tests or
# benchmarks (the demo preset, in build/demo).
setup-demo:
	bash scripts/setup demo

build-demo: setup-demo
	cmake --preset demo
	cmake --build --preset demo

build-demo-serial: setup-demo
	cmake --preset demo
	cmake --build --preset demo-serial

demo: build-demo
	BUILD_DIR=build/demo bash scripts/demo

# The same with the real gateway: quillmar-gateway and simulated meters on a
# Modbus RTU line (a socat pseudo-terminal pair).
demo-serial: build-demo-serial
	DEMO_GATEWAY=serial BUILD_DIR=build/demo bash scripts/demo

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build .demo
