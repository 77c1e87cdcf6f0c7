/*
 * Tests a byte buffer that reserves address space up to a ceiling and fills it in place, and the
 * hand-over of large releases to another thread. The helpers ask the kernel through mincore
 * whether a page is mapped or resident, because contents and size can't show when memory was
 * committed or given back. For the hand-over, the tests first collect the release jobs in a vector
 * and then use a runtime whose blocking pool is held up, so the moment between dropping and
 * freeing can be observed.
 */
#include "rt/grow.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <future>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "rt/runtime.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Whether the page holding `p` is mapped into the process at all.
bool mapped(const void* p) {
  unsigned char v = 0;
  // mincore takes only page-aligned addresses, so the pointer is rounded down to the start of its
  // page.
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / page() * page());
  // ENOMEM is the error for an unmapped range. The address is never dereferenced, so it may be
  // asked about after the buffer is gone.
  return ::mincore(start, page(), &v) == 0 || errno != ENOMEM;
}

// Bytes of [p, p + n) that are resident.
std::size_t resident(const void* p, std::size_t n) {
  // mincore fills one byte per page, with the low bit set for a resident page. The start must be
  // page-aligned; on failure SIZE_MAX makes an upper-bound check fail instead of pass.
  std::vector<unsigned char> v((n + page() - 1) / page());
  if (::mincore(const_cast<void*>(p), n, v.data()) != 0) return SIZE_MAX;
  return page() * static_cast<std::size_t>(
                      std::count_if(v.begin(), v.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// The values wrap at 256, and two different seeds give different bytes at every index, so swapped
// or misplaced blocks show up.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return v;
}

TEST(GrowBuffer, GrowsInPlaceAndCommitsOnlyWhatWasWritten) {
  constexpr std::size_t kCeiling = 256 * kMiB;
  rt::GrowBuffer b(kCeiling);
  const std::uint8_t* const first = b.data();
  ASSERT_NE(first, nullptr);
  const auto chunk = pattern(8192, 3);
  for (std::size_t at = 0; at < 4 * kMiB; at += chunk.size()) {
    b.place_at(at, chunk);
    ASSERT_EQ(b.data(), first) << "the bytes moved at offset " << at;
  }
  EXPECT_EQ(b.size(), 4 * kMiB);
  const auto lone = pattern(4096, 9);
  // This leaves a gap from 4 MiB to 200 MiB that counts towards size() but was never written.
  b.place_at(200 * kMiB, lone);
  EXPECT_EQ(b.data(), first);
  EXPECT_EQ(b.size(), 200 * kMiB + 4096);
  // Large pages may round each touched stretch up to 2 MiB: still nothing
  // like the ceiling.
  EXPECT_LE(resident(b.data(), kCeiling), 4 * kMiB + 4096 + 4 * kMiB);

  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), b.begin() + 8192));
  EXPECT_EQ(b[4 * kMiB], 0) << "bytes never written read as zero";
  EXPECT_TRUE(std::equal(lone.begin(), lone.end(), b.begin() + 200 * kMiB));
  EXPECT_THROW(b.place_at(kCeiling - 10, lone), std::length_error);
  // An offset past the ceiling is refused even with nothing to place, and neither failed call
  // changes the size.
  EXPECT_THROW(b.place_at(kCeiling + 1, {}), std::length_error);
  EXPECT_EQ(b.size(), 200 * kMiB + 4096);
}

TEST(GrowBuffer, CopiesCompareAndMovesKeepTheBytes) {
  const auto bytes = pattern(10000, 1);
  auto a = rt::GrowBuffer::copy_of(bytes);
  EXPECT_EQ(a, bytes);
  EXPECT_EQ(a.size(), bytes.size());
  const std::uint8_t* const at = a.data();
  rt::GrowBuffer b(std::move(a));
  // The move passes on the same memory, so pointers into it stay good, and the source is left
  // empty.
  EXPECT_EQ(b.data(), at);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b, bytes);
  EXPECT_NE(b, pattern(10000, 2));
  EXPECT_EQ(rt::GrowBuffer{}, std::vector<std::uint8_t>{});
  EXPECT_EQ(rt::GrowBuffer::copy_of({}).size(), 0u);
}

// The hand-over as a scope sees it: a job that frees the buffer when it runs,
// or when it is dropped without running.
TEST(GrowBuffer, ALargeBufferIsFreedByTheJobItIsHandedTo) {
  std::vector<std::function<void()>> jobs;
  // While this scope lives, large releases on this thread arrive here as jobs, and the test
  // decides when they go.
  const rt::ReleaseElsewhere scope([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  const std::uint8_t* large_at = nullptr;
  const std::uint8_t* small_at = nullptr;
  {
    rt::GrowBuffer large(64 * kMiB);
    large.append(pattern(2 * kMiB, 5));
    large_at = large.data();
    // Both buffers have the same 64 MiB ceiling, so what decides the hand-over is the amount
    // written: 2 MiB against 4096 bytes.
    rt::GrowBuffer small(64 * kMiB);
    small.append(pattern(4096, 5));
    small_at = small.data();
  }
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(mapped(large_at)) << "freed where it was dropped";
  EXPECT_FALSE(mapped(small_at)) << "a small buffer costs nothing to free";
  jobs.clear();  // dropped unrun
  EXPECT_FALSE(mapped(large_at));

  // Any other large thing goes the same way.
  auto waveform = std::make_shared<const std::vector<std::uint8_t>>(kMiB);
  // A weak pointer shows whether the vector still exists without keeping it alive.
  const std::weak_ptr<const std::vector<std::uint8_t>> seen = waveform;
  rt::release_elsewhere(std::move(waveform));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(seen.expired());
  jobs.front()();
  jobs.clear();
  EXPECT_TRUE(seen.expired());
}

TEST(GrowBuffer, WithoutAScopeAReleaseHappensHere) {
  auto waveform = std::make_shared<const std::vector<std::uint8_t>>(kMiB);
  const std::weak_ptr<const std::vector<std::uint8_t>> seen = waveform;
  rt::release_elsewhere(std::move(waveform));
  EXPECT_TRUE(seen.expired());
}

TEST(GrowBuffer, ALargeBufferDroppedOnAWorkerIsFreedOnTheBlockingPool) {
  // One worker and one blocking thread, so a single waiting job is enough to stall the whole pool.
  rt::Runtime rt(1, 1);
  // The pool's one thread is held, so whatever is handed to it waits.
  std::promise<void> hold;
  asio::post(rt.blocking_executor(), [held = hold.get_future().share()] { held.wait(); });
  std::promise<std::pair<const std::uint8_t*, bool>> dropped;
  asio::post(rt.executor(), [&] {
    const std::uint8_t* at = nullptr;
    {
      rt::GrowBuffer b(64 * kMiB);
      b.append(pattern(4 * kMiB, 7));
      at = b.data();
    }
    // Checked on the worker right after the buffer's scope ends, while the pool can't have run the
    // release yet.
    dropped.set_value({at, mapped(at)});
  });
  auto got = dropped.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  const auto [at, still_mapped] = got.get();
  EXPECT_TRUE(still_mapped) << "the worker freed the buffer itself";
  hold.set_value();
  // The pool runs its jobs in order: once this one ran, so did the release.
  std::promise<void> after;
  asio::post(rt.blocking_executor(), [&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(mapped(at));
}

}  // namespace
