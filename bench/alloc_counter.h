#pragma once
// Counts every heap allocation of the benchmark process (the replacement
// operator new lives in alloc_counter.cpp), so a benchmark can report
// allocations per packet or per cycle.

#include <atomic>
#include <cstdint>

extern std::atomic<std::uint64_t> g_allocations;
