/*
 * Feeds hand-built chunks to a ChunkReassembler and checks the outcome of each add, the number of
 * sets still pending, eviction and the timed sweep. Chunks belong to the same set when their hash
 * bytes match, so one fill character in the chunk helper names a set. A table drives the rule for
 * when a set is whole, and the later tests take the refusals and limits. The current time is an
 * argument of add and sweep, so no test waits on a real clock.
 */
#include "networking/reassembly.h"

#include <gtest/gtest.h>

#include <string>

namespace networking {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes hash_of(char c, std::size_t n = 32) { return Bytes(n, static_cast<std::uint8_t>(c)); }
Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// total is the byte length of the joined payload and order counts from 0: {6, 0, 2, "abc"} and {6,
// 1, 2, "def"} are the two halves of one six-byte payload.
qtn::BinaryMessage chunk(char set, std::uint64_t total, std::uint32_t order, std::uint32_t total_packets,
                         const std::string& data) {
  return qtn::BinaryMessage{"cmd", hash_of(set), total, order, total_packets, text(data)};
}

template <typename T>
bool is(const ChunkOutcome& o) {
  return std::holds_alternative<T>(o);
}

// std::get throws when the outcome is not Complete, so a wrong outcome fails the test instead of
// passing as an empty string.
std::string payload_of(const ChunkOutcome& o) {
  const auto& p = std::get<chunk_outcome::Complete>(o).payload;
  return {p.begin(), p.end()};
}

struct Feed {
  std::uint64_t total;
  std::uint32_t order;
  std::uint32_t total_packets;
  const char* data;
};

struct SetCase {
  const char* what;
  std::vector<Feed> chunks;
  // After the last chunk: the joined payload, or nothing when the set must not be complete.
  std::optional<std::string> joined;
  // Tells a set that still waits (1) from one that was dropped (0), which an empty joined cannot
  // do.
  std::size_t pending_after;
};

class ReassemblyTable : public ::testing::TestWithParam<SetCase> {};

TEST_P(ReassemblyTable, CompletesOnlyWhenWhole) {
  const auto& c = GetParam();
  ChunkReassembler r;
  const rt::Instant t0{};
  // Every case has at least one chunk, so the default value is always overwritten before it is
  // checked.
  ChunkOutcome last;
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    const Feed& f = c.chunks[i];
    last = r.add(chunk('a', f.total, f.order, f.total_packets, f.data), t0);
    if (i + 1 < c.chunks.size()) {
      // Only the last chunk may complete the set; an earlier completion would leave the rest to
      // open a new one and blur the final checks.
      ASSERT_FALSE(is<chunk_outcome::Complete>(last)) << c.what << ": complete early at chunk " << i;
    }
  }
  if (c.joined) {
    ASSERT_TRUE(is<chunk_outcome::Complete>(last)) << c.what << " (outcome " << last.index() << ")";
    EXPECT_EQ(payload_of(last), *c.joined) << c.what;
  } else {
    EXPECT_FALSE(is<chunk_outcome::Complete>(last)) << c.what;
  }
  EXPECT_EQ(r.pending(), c.pending_after) << c.what;
}

// With TotalPackets 0 the set is judged by its orders and bytes alone: "cd" at order 1 gives 2 of
// 4 bytes with order 0 absent, then "ab" at order 0 closes the gap and reaches 4. Once every order
// is there but the bytes differ from Total, no further chunk can help and the set goes, as with 4
// bytes of 9.
INSTANTIATE_TEST_SUITE_P(
    Table, ReassemblyTable,
    ::testing::Values(
        SetCase{"in order", {{6, 0, 2, "abc"}, {6, 1, 2, "def"}}, "abcdef", 0},
        SetCase{"out of order", {{6, 2, 3, "ef"}, {6, 0, 3, "ab"}, {6, 1, 3, "cd"}}, "abcdef", 0},
        SetCase{"duplicate replaces and does not count twice",
                {{4, 0, 2, "xx"}, {4, 0, 2, "ab"}, {4, 1, 2, "cd"}},
                "abcd",
                0},
        SetCase{"duplicate only: still missing one", {{4, 0, 2, "ab"}, {4, 0, 2, "ab"}}, std::nullopt, 1},
        SetCase{"missing middle chunk stays pending", {{6, 0, 3, "ab"}, {6, 2, 3, "ef"}}, std::nullopt, 1},
        SetCase{"order beyond TotalPackets is refused, not counted",
                {{4, 0, 2, "ab"}, {4, 5, 2, "cd"}},
                std::nullopt,
                1},
        SetCase{"all orders present but short of Total: dropped",
                {{9, 0, 2, "ab"}, {9, 1, 2, "cd"}},
                std::nullopt,
                0},
        SetCase{"more data than Total: dropped", {{3, 0, 2, "ab"}, {3, 1, 2, "cd"}}, std::nullopt, 0},
        SetCase{"later chunks' Total and TotalPackets are ignored",
                {{4, 0, 2, "ab"}, {99, 1, 7, "cd"}},
                "abcd",
                0},
        SetCase{"TotalPackets 0: contiguous and exact", {{4, 0, 0, "ab"}, {4, 1, 0, "cd"}}, "abcd", 0},
        SetCase{"TotalPackets 0: out of order", {{4, 1, 0, "cd"}, {4, 0, 0, "ab"}}, "abcd", 0},
        SetCase{
            "TotalPackets 0: a hole is not complete", {{4, 0, 0, "ab"}, {4, 2, 0, "cd"}}, std::nullopt, 1},
        SetCase{"TotalPackets 0: overshoot is dropped", {{3, 0, 0, "ab"}, {3, 1, 0, "cd"}}, std::nullopt, 0},
        SetCase{"TotalPackets 0 and Total 0 with an empty chunk", {{0, 0, 0, ""}}, "", 0},
        SetCase{"TotalPackets 0 and Total 0 with data: never adds up", {{0, 0, 0, "x"}}, std::nullopt, 0}));

TEST(Reassembly, CompletionRuleOnItsOwn) {
  ChunkMap m{{0, text("ab")}, {1, text("cd")}};
  EXPECT_TRUE(reassembly_complete(2, 4, m));
  EXPECT_FALSE(reassembly_complete(2, 5, m));
  EXPECT_FALSE(reassembly_complete(3, 4, m));
  EXPECT_TRUE(reassembly_complete(0, 4, m));
  // Two chunks and four bytes, so both the count and the sum match; only the keys 0 and 5 show the
  // gap.
  ChunkMap holes{{0, text("ab")}, {5, text("cd")}};
  EXPECT_FALSE(reassembly_complete(2, 4, holes));
  EXPECT_FALSE(reassembly_complete(0, 4, holes));
  // No chunks is not complete even though zero bytes equal a Total of 0; the table's empty chunk
  // at order 0 is what makes such a set whole.
  EXPECT_FALSE(reassembly_complete(0, 0, {}));
}

TEST(Reassembly, HashMustBe32Bytes) {
  ChunkReassembler r;
  for (std::size_t n : {0u, 31u, 33u}) {
    // With a good hash this chunk would complete at once, so BadHash can only come from the
    // length.
    auto c = chunk('a', 2, 0, 1, "ab");
    c.hash = hash_of('a', n);
    EXPECT_TRUE(is<chunk_outcome::BadHash>(r.add(c, {})));
  }
  EXPECT_EQ(r.pending(), 0u);
}

TEST(Reassembly, OversizedTotalAndOrderBeyondTotalAreRefusedWithoutAnEntry) {
  ChunkReassembler r;
  // One byte over the 1 MiB limit. The declared total decides, as the chunk itself carries a
  // single byte.
  EXPECT_TRUE(is<chunk_outcome::TotalTooLarge>(r.add(chunk('a', 1024 * 1024 + 1, 0, 0, "x"), {})));
  // Two packets allow orders 0 and 1, so order 2 is the first one refused.
  EXPECT_TRUE(is<chunk_outcome::OrderBeyondTotal>(r.add(chunk('b', 4, 2, 2, "ab"), {})));
  EXPECT_EQ(r.pending(), 0u);
  // Exactly at the limit is fine.
  EXPECT_TRUE(is<chunk_outcome::Pending>(r.add(chunk('c', 1024 * 1024, 0, 0, "x"), {})));
  EXPECT_EQ(r.pending(), 1u);
}

TEST(Reassembly, KeysAreSeparateSets) {
  ChunkReassembler r;
  EXPECT_TRUE(is<chunk_outcome::Pending>(r.add(chunk('a', 4, 0, 2, "ab"), {})));
  EXPECT_TRUE(is<chunk_outcome::Pending>(r.add(chunk('b', 4, 1, 2, "yz"), {})));
  const auto done = r.add(chunk('a', 4, 1, 2, "cd"), {});
  EXPECT_EQ(payload_of(done), "abcd");
  EXPECT_EQ(r.pending(), 1u);
}

TEST(Reassembly, AtMost64SetsEvictingTheLeastRecentlyFed) {
  ChunkReassembler r;
  const rt::Instant t0{};
  for (int i = 0; i < 64; ++i) {
    auto c = chunk('a', 4, 0, 2, "ab");
    c.hash[0] = static_cast<std::uint8_t>(i);
    // Starts as true so that the check proves add writes false, not merely that it leaves the flag
    // alone.
    bool evicted = true;
    r.add(c, t0 + std::chrono::seconds(i), &evicted);
    EXPECT_FALSE(evicted);
  }
  // Feed set 0 again so set 1 is now the least recently fed.
  auto again = chunk('a', 4, 0, 2, "ab");
  again.hash[0] = 0;
  // The repeat adds no data but moves set 0 from 0 s to 100 s, leaving set 1, fed at 1 s, as the
  // oldest.
  r.add(again, t0 + 100s);
  auto extra = chunk('a', 4, 0, 2, "ab");
  // 200 lies outside the 0 to 63 used above, so this is a 65th set.
  extra.hash[0] = 200;
  bool evicted = false;
  r.add(extra, t0 + 101s, &evicted);
  EXPECT_TRUE(evicted);
  // One out, one in. Sets last fed at 2 s are still held at 101 s: add does not drop sets for
  // their age, only sweep does.
  EXPECT_EQ(r.pending(), 64u);
  ChunkReassembler::Key k1{};
  std::fill(k1.begin(), k1.end(), 'a');
  k1[0] = 1;
  EXPECT_EQ(r.sets().count(k1), 0u);
  k1[0] = 0;
  EXPECT_EQ(r.sets().count(k1), 1u);
}

TEST(Reassembly, ChunksThatNeedNoPlaceNeverEvictAPendingSet) {
  ChunkReassembler r;
  for (int i = 0; i < 64; ++i) {
    auto c = chunk('a', 4, 0, 2, "ab");
    c.hash[0] = static_cast<std::uint8_t>(i);
    r.add(c, rt::Instant{} + std::chrono::seconds(i));
  }
  // The hashes below start with letters, whose codes are above 63, so each is a new set arriving
  // at a full table.
  bool evicted = true;
  // A whole one-chunk command, with and without TotalPackets.
  EXPECT_EQ(payload_of(r.add(chunk('x', 2, 0, 1, "ok"), rt::Instant{} + 100s, &evicted)), "ok");
  EXPECT_FALSE(evicted);
  EXPECT_EQ(payload_of(r.add(chunk('y', 2, 0, 0, "ok"), rt::Instant{} + 100s, &evicted)), "ok");
  EXPECT_FALSE(evicted);
  // One-chunk sets that can never add up.
  EXPECT_TRUE(is<chunk_outcome::LengthMismatch>(r.add(chunk('z', 1, 0, 0, "too long"), {}, &evicted)));
  EXPECT_FALSE(evicted);
  EXPECT_TRUE(is<chunk_outcome::LengthMismatch>(r.add(chunk('w', 9, 0, 1, "short"), {}, &evicted)));
  EXPECT_FALSE(evicted);
  EXPECT_EQ(r.pending(), 64u);
}

TEST(Reassembly, ChunkCountPerSetIsBounded) {
  ChunkReassembler r(ReassemblyLimits{.max_chunks = 4});
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Empty chunks never reach the Total of 100, so only the chunk limit can end this set. Orders
    // 0 to 3 fill it, and the fifth chunk drops the whole set, not just itself.
    EXPECT_TRUE(is<chunk_outcome::Pending>(r.add(chunk('a', 100, i, 0, ""), {})));
  }
  EXPECT_TRUE(is<chunk_outcome::TooManyChunks>(r.add(chunk('a', 100, 4, 0, ""), {})));
  EXPECT_EQ(r.pending(), 0u);
}

TEST(Reassembly, SweepRemovesSetsTenSecondsAfterTheirLastChunk) {
  ChunkReassembler r;
  const rt::Instant t0{};
  r.add(chunk('a', 4, 0, 2, "ab"), t0);
  r.add(chunk('b', 4, 0, 2, "ab"), t0 + 5s);
  EXPECT_EQ(r.sweep(t0 + 9999ms).removed, 0u);
  r.add(chunk('a', 4, 0, 2, "ab"), t0 + 9999ms);  // a repeat renews the set
  // At 15 s 'b' is exactly 10 s old, which already counts as expired, while 'a' is 5.001 s old
  // thanks to its repeat.
  auto s = r.sweep(t0 + 15s);
  EXPECT_EQ(s.removed, 1u);  // 'b', last fed at 5 s
  EXPECT_EQ(s.remaining, 1u);
  s = r.sweep(t0 + 9999ms + 10s);
  EXPECT_EQ(s.removed, 1u);
  EXPECT_EQ(s.remaining, 0u);
}

}  // namespace
}  // namespace networking
