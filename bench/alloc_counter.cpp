#include "alloc_counter.h"

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

std::atomic<std::uint64_t> g_allocations{0};

namespace {

std::atomic<std::uint64_t> g_live{0};
std::atomic<std::uint64_t> g_peak{0};
thread_local std::atomic<std::uint64_t>* t_counted = nullptr;
thread_local bool t_tracing = false;
// VELMARIDON_ALLOC_TRACE set: each allocation a counted thread makes writes its call stack to
// standard error, to find where the counted ones come from.
const bool g_trace = std::getenv("VELMARIDON_ALLOC_TRACE") != nullptr;

void trace() {
  if (!g_trace || t_tracing) return;
  t_tracing = true;
  void* frames[40];
  const int n = backtrace(frames, 40);
  static const char kHead[] = "--- allocation\n";
  (void)!write(2, kHead, sizeof kHead - 1);
  backtrace_symbols_fd(frames, n, 2);
  t_tracing = false;
}

void held(void* p) {
  const std::uint64_t now =
      g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::uint64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void released(void* p) {
  if (p) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

namespace bench {

std::uint64_t live_heap_bytes() { return g_live.load(); }
void reset_heap_peak() { g_peak.store(g_live.load()); }
std::uint64_t heap_peak_bytes() { return g_peak.load(); }
void count_this_thread(std::atomic<std::uint64_t>* into) {
  if (g_trace) {
    // backtrace() loads its unwinder at its first call, which allocates.
    void* frame[1];
    t_tracing = true;
    backtrace(frame, 1);
    t_tracing = false;
  }
  t_counted = into;
}

}  // namespace bench

// The replacement pair below is consistent (malloc/free); GCC's
// mismatched-new-delete check cannot see that through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_counted) {
    t_counted->fetch_add(1, std::memory_order_relaxed);
    trace();
  }
  if (void* p = std::malloc(n ? n : 1)) {
    held(p);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  released(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
