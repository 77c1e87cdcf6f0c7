#include "alloc_counter.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

std::atomic<std::uint64_t> g_allocations{0};

namespace {

std::atomic<std::uint64_t> g_live{0};
std::atomic<std::uint64_t> g_peak{0};
thread_local std::atomic<std::uint64_t>* t_counted = nullptr;
thread_local bool t_tracing = false;
// VELMARIDON_ALLOC_TRACE set: each allocation a counted thread makes writes its call stack to
// standard error, to find where the counted ones come from.
const bool g_trace = std::getenv("VELMARIDON_ALLOC_TRACE") != nullptr;
std::atomic<bool> g_trace_on{true};

void trace() {
  if (!g_trace || t_tracing || !g_trace_on.load(std::memory_order_relaxed)) return;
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

// Allocations made under one of these address ranges (functions of the executable) also count
// into t_own_work.
thread_local std::atomic<std::uint64_t>* t_own_work = nullptr;
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> g_marked;

// The executable's functions, local ones (coroutine bodies) included, whose symbol names
// contain one of `markers`, as address ranges of this process: read from its own symbol table.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> marked_functions(
    std::span<const char* const> markers) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&marked_functions), &self) == 0) return out;
  const auto base = reinterpret_cast<std::uintptr_t>(self.dli_fbase);
  std::ifstream file("/proc/self/exe", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr)) return out;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (eh->e_shoff == 0 || eh->e_shoff + std::uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) > image.size())
    return out;
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strings = sh[sh[i].sh_link];
    if (sh[i].sh_offset + sh[i].sh_size > image.size() || strings.sh_offset + strings.sh_size > image.size())
      continue;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sh[i].sh_offset);
    for (std::size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
      if (ELF64_ST_TYPE(syms[k].st_info) != STT_FUNC || syms[k].st_name >= strings.sh_size) continue;
      const char* name = image.data() + strings.sh_offset + syms[k].st_name;
      for (const char* m : markers) {
        if (std::strstr(name, m) == nullptr) continue;
        out.emplace_back(base + syms[k].st_value, base + syms[k].st_value + syms[k].st_size);
        break;
      }
    }
  }
  return out;
}

// Whether one of the marked functions is on the calling thread's stack.
bool made_by_marked() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    const auto at = reinterpret_cast<std::uintptr_t>(frames[i]);
    for (const auto& [from, to] : g_marked)
      if (at > from && at <= to) return true;
  }
  return false;
}

}  // namespace

namespace bench {

std::uint64_t live_heap_bytes() { return g_live.load(); }
void reset_heap_peak() { g_peak.store(g_live.load()); }
std::uint64_t heap_peak_bytes() { return g_peak.load(); }
void trace_allocations(bool on) { g_trace_on.store(on); }
void count_this_thread(std::atomic<std::uint64_t>* into, std::atomic<std::uint64_t>* own_work,
                       std::span<const char* const> markers) {
  if (own_work) {
    static std::once_flag read;
    std::call_once(read, [&] { g_marked = marked_functions(markers); });
  }
  t_own_work = own_work;
  if (g_trace || own_work) {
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
    if (t_own_work && !t_tracing) {
      t_tracing = true;
      if (made_by_marked()) t_own_work->fetch_add(1, std::memory_order_relaxed);
      t_tracing = false;
    }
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
