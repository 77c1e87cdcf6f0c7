// How a transfer's buffer grows. The allocations of the whole test program
// are counted here (this replaces operator new for it; it only records sizes).

#include <gtest/gtest.h>

#include "stagelinq/filetransfer.h"
#include "support/largest_allocation.h"

namespace stagelinq {
namespace {

TEST(ChunkAssemblerMemory, GrowingCopiesNothingThatArrived) {
  constexpr std::uint32_t kFile = 8u << 20;
  Bytes file(kFile);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 29 + i / 4096);
  auto a = ChunkAssembler::create(kFile);
  ASSERT_TRUE(a);
  test_support::large_allocations = 0;
  for (std::uint32_t at = 0; at < kFile; at += kFtChunkBytes) {
    const auto from = file.begin() + at;
    ASSERT_TRUE(a->add(Chunk{at, kFtChunkBytes, Bytes(from, from + kFtChunkBytes)}));
  }
  ASSERT_TRUE(a->complete());
  // Growing by reallocation would take a new, larger buffer each time the
  // file outgrew it, and copy everything that had arrived into it.
  EXPECT_LE(test_support::large_allocations.load(), 1u) << "the buffer was reallocated as it grew";
  EXPECT_EQ(a->take(), file);
}

}  // namespace
}  // namespace stagelinq
