// The memory a download holds grows with the bytes that arrive, not with the
// size the player announces. The largest single allocation of the process is
// tracked here (this replaces operator new for the whole test program; it
// only records sizes).

#include <gtest/gtest.h>

#include "nfs_world.h"
#include "support/largest_allocation.h"

namespace {

using nfs_test::run;

TEST(NfsDownloadMemory, AnAnnouncedSizeIsACeilingNotAnAllocation) {
  nfs_test::World w;
  // Just under the audio ceiling announced, 4 KiB held.
  w.fs->add_file("/C/big.mp3", nfs_test::pattern(4096));
  ASSERT_TRUE(w.connect({.claimed_extra_bytes = 536870911u - 4096u}));
  const auto root = w.mount();
  const auto f = run(w.client->lookup(root, "big.mp3"));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->attr.size, 536870911u);
  test_support::largest_allocation = 0;
  const auto r = run(w.client->download_file(f->handle, f->attr.size));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NFS download stalled with 536866815 of 536870911 bytes remaining");
  EXPECT_LT(test_support::largest_allocation.load(), std::size_t{4} << 20)
      << "no buffer of the announced size";
}

TEST(NfsDownloadMemory, GrowingCopiesNothingThatArrived) {
  nfs_test::World w;
  const auto content = nfs_test::pattern(8u << 20);
  w.fs->add_file("/C/long.mp3", content);
  ASSERT_TRUE(w.connect());
  const auto root = w.mount();
  const auto f = run(w.client->lookup(root, "long.mp3"));
  ASSERT_TRUE(f);
  test_support::large_allocations = 0;
  const auto r = run(w.client->download_file(f->handle, f->attr.size));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, content);
  // Growing by reallocation would take a new, larger buffer each time the
  // file outgrew it, and copy everything that had arrived into it.
  EXPECT_LE(test_support::large_allocations.load(), 1u) << "the buffer was reallocated as it grew";
}

}  // namespace
