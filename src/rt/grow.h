#pragma once
// A byte buffer for a file that arrives in pieces, from a peer that announces
// its size. The announced size (a ceiling, checked by the caller) is reserved
// as address space only: pages are committed as bytes are written into them,
// so a peer that announces 512 MiB and sends 4 KiB costs about 4 KiB. The
// bytes never move while the buffer grows, so growing copies nothing, and
// whoever receives the file reads it where it was written.
//
// Freeing a large buffer returns its pages to the system, which takes
// milliseconds: a thread that must not block (a runtime worker) names, with
// ReleaseElsewhere, where its large buffers go to be freed instead.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

namespace rt {

class GrowBuffer {
 public:
  using value_type = std::uint8_t;
  using iterator = const std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  // Empty; holds nothing and can take nothing.
  GrowBuffer() noexcept = default;
  // Room for up to `ceiling` bytes, none of them committed yet. Throws
  // std::bad_alloc when the system refuses the address space.
  explicit GrowBuffer(std::size_t ceiling);
  // A buffer holding a copy of `bytes`, exactly as long.
  static GrowBuffer copy_of(std::span<const std::uint8_t> bytes);

  GrowBuffer(GrowBuffer&& other) noexcept;
  GrowBuffer& operator=(GrowBuffer&& other) noexcept;
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;
  ~GrowBuffer();

  // Copies `data` to `offset`; the length becomes at least offset +
  // data.size(), and bytes never written read as zero. Throws
  // std::length_error past the ceiling.
  void place_at(std::size_t offset, std::span<const std::uint8_t> data);
  void append(std::span<const std::uint8_t> data) { place_at(size_, data); }

  const std::uint8_t* data() const { return base_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t ceiling() const { return ceiling_; }
  const std::uint8_t* begin() const { return base_; }
  const std::uint8_t* end() const { return base_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return base_[i]; }
  std::span<const std::uint8_t> span() const { return {base_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  // The most memory the bytes written so far can hold: the length rounded up
  // to whole pages.
  std::size_t held_bytes() const;

  friend bool operator==(const GrowBuffer& a, std::span<const std::uint8_t> b);

 private:
  void release() noexcept;
  std::uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;  // the reserved address space, in whole pages
  std::size_t ceiling_ = 0;
  std::size_t size_ = 0;
};

// Buffers that hold at least this much are freed where ReleaseElsewhere says.
inline constexpr std::size_t kReleaseElsewhereBytes = std::size_t{1} << 20;

// While alive, large buffers that are freed on the constructing thread are
// handed to `post` instead, as a job that frees them when it runs or when it
// is destroyed unrun. Scopes nest; each restores the one before it.
class ReleaseElsewhere {
 public:
  using Post = std::function<void(std::function<void()> job)>;
  explicit ReleaseElsewhere(Post post);
  ~ReleaseElsewhere();
  ReleaseElsewhere(const ReleaseElsewhere&) = delete;
  ReleaseElsewhere& operator=(const ReleaseElsewhere&) = delete;

 private:
  Post post_;
  const Post* previous_;
};

namespace detail {
// Hands `job` to this thread's ReleaseElsewhere scope; false without one.
bool post_release(std::function<void()>& job);
}  // namespace detail

// Destroys `value` (a large buffer other than a GrowBuffer, or the last
// handle on one) where this thread's ReleaseElsewhere scope says, or here
// without a scope.
template <typename T>
void release_elsewhere(T value) {
  auto owned = std::make_shared<T>(std::move(value));
  std::function<void()> job = [owned = std::move(owned)]() mutable { owned.reset(); };
  (void)detail::post_release(job);
}

}  // namespace rt
