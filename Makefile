# Entry points for people and CI. Each target installs what it needs first.
JOBS ?= $(shell nproc)

.PHONY: run test bench bench-http bench-failover fuzz build release sanitize package format clean bootstrap openapi

bootstrap:
	@scripts/bootstrap

release: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

sanitize: bootstrap
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)

build: release

# The Debian package build/package/quorvel_<version>_<arch>.deb, made from the release build.
package: release
	@cpack --config build/release/CPackConfig.cmake -B build/package

# Builds the release binary alone and serves on :8080 with the settings of .env.local.
run: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target quorvel -j $(JOBS)
	@scripts/run build/release/src/main/quorvel $(ARGS)

# Unit and integration tests under the sanitizers, then the release build.
test: sanitize release
	@scripts/check-layering
	@scripts/check-format
	ctest --preset sanitize -j $(JOBS)
	ctest --preset release -j $(JOBS)

# Writes the API's OpenAPI description, as the operators' listener serves it, to docs/openapi.json.
openapi: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target quorvel_openapi -j $(JOBS)
	@mkdir -p docs
	@build/release/src/ops/quorvel_openapi > docs/openapi.json.tmp
	@mv docs/openapi.json.tmp docs/openapi.json

bench: release
	@scripts/bench

# Load test of the release binary against nginx serving the same bytes (bench/README.md).
bench-http:
	@scripts/bootstrap --bench
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target quorvel alloc_counter propagation_probe -j $(JOBS)
	@bench/bench-http

# Failover to a promoted standby and a network partition, timed over several runs (bench/README.md).
bench-failover: release
	@bench/bench-failover

# Each libFuzzer target for FUZZ_SECONDS (default 30); not part of make test.
fuzz: bootstrap
	@scripts/fuzz

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
