#pragma once
// Counts every heap allocation of the benchmark process (the replacement
// operator new lives in alloc_counter.cpp), so a benchmark can report
// allocations per packet or per cycle, and keeps the live and peak bytes held
// through operator new, so a benchmark can report what one operation held.

#include <atomic>
#include <cstdint>
#include <span>

extern std::atomic<std::uint64_t> g_allocations;

namespace bench {

// Bytes held through operator new now (usable sizes, as malloc hands them out).
std::uint64_t live_heap_bytes();
// Starts a new peak at the bytes held now.
void reset_heap_peak();
// The most bytes held at once since the last reset_heap_peak().
std::uint64_t heap_peak_bytes();
// From now on, every allocation the calling thread makes is also counted into `into` (null:
// no longer), so that one thread's allocations can be told from the process's; those made
// under a function of the executable whose (mangled) symbol name contains one of `markers`
// also into `own_work`. The markers of the first such call hold for every thread.
void count_this_thread(std::atomic<std::uint64_t>* into, std::atomic<std::uint64_t>* own_work = nullptr,
                       std::span<const char* const> markers = {});
// With VELMARIDON_ALLOC_TRACE set in the environment, every counted allocation writes its call
// stack to standard error while this is on (as it is at start).
void trace_allocations(bool on);

}  // namespace bench
