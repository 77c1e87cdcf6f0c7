#include "rt/grow.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace rt {
namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

std::size_t round_up_to_pages(std::size_t n) {
  const std::size_t page = page_size();
  return n / page * page + (n % page ? page : 0);
}

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

thread_local const ReleaseElsewhere::Post* tl_release_post = nullptr;

// One mapping, unmapped when the last holder of it goes.
struct Mapping {
  Mapping(void* b, std::size_t n) : base(b), length(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(base, length); }
  void* base;
  std::size_t length;
};

}  // namespace

GrowBuffer::GrowBuffer(std::size_t ceiling) : ceiling_(ceiling) {
  if (ceiling == 0) return;
  if (ceiling > SIZE_MAX - page_size()) throw std::bad_alloc();
  const std::size_t length = round_up_to_pages(ceiling);
  // No swap is set aside for the reservation: pages are committed as written.
  void* p =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<std::uint8_t*>(p);
  mapped_ = length;
  // Past its first stretch, a large file commits in huge pages where the
  // system offers them: a page fault per 4 KiB costs more than the download's
  // own work. A small file, or a peer that sent little, still costs what
  // arrived; beyond that at most one huge page more.
  const auto start = (reinterpret_cast<std::uintptr_t>(p) + 2 * kHugePage - 1) / kHugePage * kHugePage;
  const auto stop = reinterpret_cast<std::uintptr_t>(p) + length;
  if (stop > start) (void)::madvise(reinterpret_cast<void*>(start), stop - start, MADV_HUGEPAGE);
}

GrowBuffer GrowBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  GrowBuffer b(bytes.size());
  b.append(bytes);
  return b;
}

GrowBuffer::GrowBuffer(GrowBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      ceiling_(std::exchange(other.ceiling_, 0)),
      size_(std::exchange(other.size_, 0)) {}

GrowBuffer& GrowBuffer::operator=(GrowBuffer&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    ceiling_ = std::exchange(other.ceiling_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

GrowBuffer::~GrowBuffer() { release(); }

void GrowBuffer::place_at(std::size_t offset, std::span<const std::uint8_t> data) {
  if (offset > ceiling_ || data.size() > ceiling_ - offset)
    throw std::length_error("write past the end of a grow buffer");
  if (data.empty()) return;
  std::memcpy(base_ + offset, data.data(), data.size());
  size_ = std::max(size_, offset + data.size());
}

std::size_t GrowBuffer::held_bytes() const { return round_up_to_pages(size_); }

bool operator==(const GrowBuffer& a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
}

void GrowBuffer::release() noexcept {
  if (!base_) return;
  const bool large = held_bytes() >= kReleaseElsewhereBytes;
  void* base = std::exchange(base_, nullptr);
  const std::size_t length = std::exchange(mapped_, 0);
  size_ = 0;
  ceiling_ = 0;
  if (large && tl_release_post) {
    try {
      // The job owns the mapping: run or dropped unrun, it unmaps where it ends.
      auto owned = std::make_shared<Mapping>(base, length);
      base = nullptr;
      (*tl_release_post)([owned = std::move(owned)]() mutable { owned.reset(); });
      return;
    } catch (...) {
      // Nowhere to hand it: freed here, as without a scope.
      if (!base) return;
    }
  }
  ::munmap(base, length);
}

bool detail::post_release(std::function<void()>& job) {
  if (!tl_release_post) return false;
  (*tl_release_post)(std::move(job));
  return true;
}

ReleaseElsewhere::ReleaseElsewhere(Post post) : post_(std::move(post)), previous_(tl_release_post) {
  tl_release_post = &post_;
}

ReleaseElsewhere::~ReleaseElsewhere() { tl_release_post = previous_; }

}  // namespace rt
