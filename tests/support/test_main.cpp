// The tests' entry. A test process ends as the program does: the bridge's
// runtime threads are never joined (the program ends with _Exit), so the
// process ends without running static destructors, which a worker still
// finishing an aborted task could otherwise meet half destroyed (a clock
// singleton, a library's error category). What the sanitizers check at exit
// is done first: the leak check explicitly, and ThreadSanitizer's own exit
// status through _exit, which it intercepts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VELMARIDON_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VELMARIDON_LEAK_CHECK 1
#endif
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
#ifdef VELMARIDON_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}
