#pragma once
// The largest single allocation of the test program, and how many large ones it made. Including this replaces
// operator new for the whole program (it only records sizes), so include it
// in one source file of a program of its own.

// The replacement pairs malloc with free; the compiler cannot see that across
// the inline library code that the including file also compiles.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

namespace test_support {
inline std::atomic<std::size_t> largest_allocation{0};
// Allocations of at least a MiB: a buffer grown by reallocating shows as several.
inline std::atomic<std::size_t> large_allocations{0};
}  // namespace test_support

void* operator new(std::size_t n) {
  std::size_t seen = test_support::largest_allocation.load(std::memory_order_relaxed);
  while (n > seen &&
         !test_support::largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (n >= (std::size_t{1} << 20)) test_support::large_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
