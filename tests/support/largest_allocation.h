#pragma once
// The largest single allocation of the test program, how many large ones it
// made, and the most bytes it held at once. Including this replaces
// operator new for the whole program (it only records sizes), so include it
// in one source file of a program of its own.

// The replacement pairs malloc with free; the compiler cannot see that across
// the inline library code that the including file also compiles.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace test_support {
inline std::atomic<std::size_t> largest_allocation{0};
// Allocations of at least a MiB: a buffer grown by reallocating shows as several.
inline std::atomic<std::size_t> large_allocations{0};
// Bytes allocated and not yet freed through operator new, and the most there
// were since a test last set peak_live_bytes.
inline std::atomic<std::size_t> live_bytes{0};
inline std::atomic<std::size_t> peak_live_bytes{0};

inline void raise_to(std::atomic<std::size_t>& value, std::size_t n) {
  std::size_t seen = value.load(std::memory_order_relaxed);
  while (n > seen && !value.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace test_support

void* operator new(std::size_t n) {
  test_support::raise_to(test_support::largest_allocation, n);
  if (n >= (std::size_t{1} << 20)) test_support::large_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t size = malloc_usable_size(p);
  test_support::raise_to(test_support::peak_live_bytes,
                         test_support::live_bytes.fetch_add(size, std::memory_order_relaxed) + size);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) test_support::live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
