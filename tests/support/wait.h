#pragma once
// How long a test waits for something to happen. Sanitizer builds run several
// times slower, and slower still on a busy machine, so the build sets a factor
// (VELMARIDON_TEST_WAIT_FACTOR) by which every such wait is stretched. A window
// in which something must NOT happen keeps its own length: stretching it would
// only slow the test down.

#include <chrono>
#include <thread>

#ifndef VELMARIDON_TEST_WAIT_FACTOR
#define VELMARIDON_TEST_WAIT_FACTOR 1
#endif

namespace test_support {

inline constexpr int kWaitFactor = VELMARIDON_TEST_WAIT_FACTOR > 0 ? VELMARIDON_TEST_WAIT_FACTOR : 1;

// A limit on a wait for something to happen, stretched for slow builds.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> patient(std::chrono::duration<Rep, Period> limit) {
  return limit * kWaitFactor;
}

// Polls `done` every `step` until it holds (true) or `limit` has passed (false).
template <typename F>
bool within(std::chrono::milliseconds limit, F done,
            std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace test_support
