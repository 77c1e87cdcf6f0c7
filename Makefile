# make run   - install what is missing, build the program with full optimisation
#              (-O2 -g, RelWithDebInfo, in build-run: the user's build, apart from the
#              tests' "Check" build in build/) and run it
# make test  - install what is missing, build, run every test
#              (SANITIZE=1: under ASan + UBSan; SANITIZE=thread: under ThreadSanitizer)
# make bench - build and run every benchmark; fails when any of them fails or
#              skips a case with an error (a missed speed goal is reported as
#              MISSED, not as a failure)
# make fuzz  - build the fuzz entry points with clang-19 + libFuzzer and run each FUZZ_SECONDS
#              (FUZZ_JOBS in parallel; FUZZ_TARGETS="a_fuzz b_fuzz" for only some)

SANITIZE ?= 0
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
RUN_DIR ?= build-run
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
CMAKE_FLAGS += -DVELMARIDON_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else ifeq ($(SANITIZE),thread)
BUILD_DIR ?= build-tsan
CMAKE_FLAGS += -DVELMARIDON_SANITIZE_THREAD=ON -DVELMARIDON_BENCH=OFF
# The UI tests exercise Qt, which is not built with ThreadSanitizer: its own
# wait conditions at exit read as races between two of its threads.
# The tests stretch their waits for events by a factor the build sets for
# sanitizers (VELMARIDON_TEST_WAIT_FACTOR in CMakeLists.txt).
TEST_ENV := TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan-suppressions.txt
CTEST_FLAGS += -LE '^ui$$' -E '^(AppWindowHandle|SettingsWindows)[.]|^ui_screenshot_test$$'
else
BUILD_DIR ?= build
endif

.PHONY: deps configure build test run bench fuzz clean

deps:
	@tools/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && $(TEST_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_FLAGS)

run: deps
	@cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELMARIDON_TESTS=OFF -DVELMARIDON_BENCH=OFF > /dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target velmaridon-bridge
	@if [ -x $(RUN_DIR)/src/main/velmaridon-bridge ]; then \
	  exec $(RUN_DIR)/src/main/velmaridon-bridge; \
	else \
	  echo "There is no program to run yet: the application window is not built. 'make test' runs what exists."; \
	  exit 1; \
	fi

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build build-bench -j $(JOBS)
	@failed=""; log=$$(mktemp); for b in build-bench/bench/*_bench; do \
	  [ -x "$$b" ] || continue; \
	  ( "$$b" 2>&1; echo "bench exit status $$?" ) | tee "$$log"; \
	  if ! grep -q '^bench exit status 0$$' "$$log" || grep -q 'ERROR OCCURRED' "$$log"; then \
	    failed="$$failed $$(basename $$b)"; \
	  fi; \
	done; \
	rm -f "$$log"; \
	if [ -n "$$failed" ]; then echo "benchmarks failed:$$failed"; exit 1; fi

fuzz: deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DVELMARIDON_FUZZ=ON -DVELMARIDON_BENCH=OFF > /dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@tools/run-fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf build build-run build-sanitize build-tsan build-bench build-fuzz
