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
# Waveform analysis (and the track loads that run it, also the end-to-end track
# road through the harness and the analysis tool) uses oneTBB, and the UI
# tests Qt; neither library is built with ThreadSanitizer, so both give false
# reports (Qt's own wait conditions at exit). Tests that run the analysis in a
# child process (the end-to-end runs) cannot be left out case by case, so
# oneTBB's own templates are suppressed instead.
# Half an hour of silence decoded whole is a test of memory, not of threads,
# and takes longer than its time limit under the race checker's slowdown.
# Under its slowdown, three faulty StageLinQ devices retaking their slots at
# once keep a fourth out for longer than that test waits; the case is left out
# of the whole-binary namespace run (a test's own filter takes precedence).
TEST_ENV := TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan-suppressions.txt \
            GTEST_FILTER=-ObserverNetns.ScriptedFaultsEndCleanlyAndFreeTheirSlots
CTEST_FLAGS += -LE '^ui$$' -E '^(Formats|Lengths|ChannelsAndLengths|GenerateFromBytes|BuildWaveformData|TrackLoad|AudioHandOver|MediaChange|BlockingPool|AppWindowHandle|SettingsWindows|DecodeMemory)/?[.]|^Formats/|^Lengths/|^ChannelsAndLengths/|^ui_screenshot_test$$|^track_road_netns_test$$'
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
