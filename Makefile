# The README's commands: `make test` and `make demo`; also `make bench` and
# `make fuzz`.
#
#   make test     CI (.ci/run): every stage of STAGES in turn, each timed:
#                   release  release build, the whole test suite
#                   asan     the whole suite, address + undefined checks, leaks on
#                   tsan     the concurrency tests (TSAN_TESTS) under the race checker
#                   fuzz     each fuzz target for CI_FUZZ_SECONDS on its corpus, JOBS
#                            targets at a time
#                 SANITIZE=0 leaves out asan and tsan, FUZZ=0 the fuzz stage;
#                 STAGES="release tsan" picks stages by name. With PRESET=NAME
#                 (debug, asan, ...) only that preset's whole suite runs.
#                 JOBS (nproc) compiles at a time, TEST_JOBS (2 x JOBS) tests.
#   make demo     build and run the main job (scripts/demo)
#   make bench    release build, every benchmark, one table (bench/run.py)
#   make fuzz     each fuzz target for FUZZ_SECONDS (default 60); FUZZ_TARGETS
#                 picks some ("numbers mux_session")
SHELL := bash
PRESET ?= release
JOBS ?= $(shell nproc)
# ctest runs twice as many tests as there are build jobs: most tests spend
# their time waiting (on the plugin they start, on the stand-in service's
# delays and confirmation reads), so JOBS of them leave the cores idle.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
BUILD := build/$(PRESET)

SANITIZE ?= 1
FUZZ ?= 1
ifeq ($(PRESET),release)
STAGES ?= release $(if $(filter 1,$(SANITIZE)),asan tsan) $(if $(filter 1,$(FUZZ)),fuzz)
else
STAGES ?= $(PRESET)
endif

# The test executables that run under the race checker: multiplexer, RPC,
# serving and broker, provider service and UI callbacks, waits and retries,
# client threads, the host library, and the plugin started end to end (also
# under 200 concurrent calls).
TSAN_TESTS ?= mux_test rpc_test serving_test plugin_test waits_test client_test host_test \
              serving_e2e_test connection_e2e_test
CI_FUZZ_SECONDS ?= 20
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

SAN_ENV := ASAN_OPTIONS=detect_leaks=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
           TSAN_OPTIONS=second_deadlock_stack=1

.PHONY: all setup configure build test demo bench fuzz clean stage-tsan stage-fuzz

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: setup
	@rm -f build/.stage-times; mkdir -p build; failed=""; all_start=$$(date +%s); \
	for s in $(STAGES); do \
	  echo "=== stage $$s"; start=$$(date +%s); \
	  if $(MAKE) --no-print-directory stage-$$s; then r=ok; else r=FAILED; failed="$$failed $$s"; fi; \
	  t=$$(($$(date +%s) - start)); \
	  echo "=== stage $$s: $$r after $$((t / 60))m$$((t % 60))s"; \
	  printf '  %-8s %-7s %3dm%02ds\n' $$s $$r $$((t / 60)) $$((t % 60)) >> build/.stage-times; \
	done; \
	t=$$(($$(date +%s) - all_start)); \
	echo; echo "stage times:"; cat build/.stage-times; \
	printf '  %-8s %-7s %3dm%02ds\n' total "" $$((t / 60)) $$((t % 60)); \
	if [ -n "$$failed" ]; then echo "failed stages:$$failed"; exit 1; fi

# A whole test suite in preset %: release, debug, asan, tsan (whole suite).
stage-%:
	@cmake --preset $* >/dev/null
	@cmake --build build/$* -j $(JOBS)
	@env $(SAN_ENV) ctest --test-dir build/$* --output-on-failure -j $(TEST_JOBS)

# Only TSAN_TESTS are built; the tests of executables left unbuilt are
# registered as NAME_NOT_BUILT and excluded.
stage-tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	@env $(SAN_ENV) ctest --test-dir build/tsan --output-on-failure -j $(TEST_JOBS) -E '_NOT_BUILT$$'

stage-fuzz:
	@set -o pipefail; cmake --preset fuzz | { grep -e '-- fuzz:' || true; }
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	@FUZZ_JOBS=$(JOBS) fuzz/run.sh build/fuzz $(CI_FUZZ_SECONDS)

demo: build
	@bash scripts/demo $(BUILD)

bench: setup
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS) -- -k 0 || \
	  echo "bench: the build failed in part; the rows of what did not build stay empty"
	@python3 bench/run.py --build build/release

fuzz: setup
	@set -o pipefail; cmake --preset fuzz | { grep -e '-- fuzz:' || true; }
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	@FUZZ_STRICT=1 FUZZ_JOBS=$(JOBS) fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
