/*
 * Checks how a player number is turned into a mixer channel through the routing table. A row holds
 * a channel count, then the player on each of six channels; the lookup scans row 0 and answers
 * with a zero-based channel, or none. The tests cover the defaults, the scan's limits, the
 * shared-handle form and a lookup racing a writer.
 */
#include "networking/mixer_routing.h"

#include <gtest/gtest.h>

#include <thread>

namespace networking {
namespace {

TEST(MixerRoutingTable, StartsWithBothRowsOnTheIdentityRouting) {
  MixerRoutingTable t;
  for (std::size_t r = 0; r < 2; ++r) EXPECT_EQ(t.row(r), (MixerRoutingRow{6, 1, 2, 3, 4, 5, 6}));
  // Index 2 is past the two rows and must read as a value-initialised row.
  EXPECT_EQ(t.row(2), MixerRoutingRow{});
}

struct LookupCase {
  const char* what;
  MixerRoutingRow row0;
  std::uint8_t player;
  std::optional<std::size_t> channel;
};

class FindMixerChannel : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindMixerChannel, ReadsRowZeroUpToTheChannelCount) {
  const auto& c = GetParam();
  MixerRoutingTable t;
  t.set_row(0, c.row0);
  t.set_row(1, {6, 9, 9, 9, 9, 9, 9});  // row 1 must never matter
  EXPECT_EQ(find_mixer_channel_for_player(t, c.player), c.channel) << c.what;
}

// Entry n of a row answers as channel n - 1, so player 6 in entry 6 gives 5. In the last case -1
// cut to eight bits would equal 255, so entries must be compared without narrowing.
INSTANTIATE_TEST_SUITE_P(
    Table, FindMixerChannel,
    ::testing::Values(LookupCase{"identity, player 1", {6, 1, 2, 3, 4, 5, 6}, 1, 0},
                      LookupCase{"identity, player 6", {6, 1, 2, 3, 4, 5, 6}, 6, 5},
                      LookupCase{"player on no channel", {6, 1, 2, 3, 4, 5, 6}, 7, std::nullopt},
                      LookupCase{
                          "player 0 never matches an empty count", {0, 0, 0, 0, 0, 0, 0}, 0, std::nullopt},
                      LookupCase{"count 2 hides channel 3", {2, 1, 2, 3, 4, 5, 6}, 3, std::nullopt},
                      LookupCase{"count 2 finds channel 2", {2, 1, 2, 3, 4, 5, 6}, 2, 1},
                      LookupCase{"player on two channels: lower wins", {6, 4, 3, 3, 0, 0, 0}, 3, 1},
                      LookupCase{"count above 6 acts as 6", {99, 0, 0, 0, 0, 0, 5}, 5, 5},
                      LookupCase{"negative count gives none", {-1, 1, 2, 3, 4, 5, 6}, 1, std::nullopt},
                      LookupCase{"empty channel (0) is matched by player 0", {6, 1, 0, 3, 4, 5, 6}, 0, 1},
                      LookupCase{"negative entries never match", {6, -1, 2, 3, 4, 5, 6}, 255, std::nullopt}));

TEST(FindMixerChannel, SecondRowHasNoEffectAndEmptyHandleGivesNone) {
  auto t = std::make_shared<MixerRoutingTable>();
  t->set_row(1, {6, 6, 5, 4, 3, 2, 1});
  // Row 1 has player 1 in entry 6, so reading it would give 5 instead of 0.
  EXPECT_EQ(find_mixer_channel_for_player(t, 1), 0u);
  EXPECT_EQ(find_mixer_channel_for_player(SharedMixerRouting{}, 1), std::nullopt);
}

TEST(MixerRoutingTable, EntriesOutOfRangeAreIgnoredAndConcurrentUseIsSafe) {
  MixerRoutingTable t;
  // Columns end at 6 and rows at 1, so both writes must be dropped.
  t.set_entry(0, 7, 42);
  t.set_entry(2, 0, 42);
  EXPECT_EQ(t.row(0), kDefaultMixerRoutingRow);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) t.set_entry(0, 1, i % 2 ? 1 : 2);
  });
  for (int i = 0; i < 2000; ++i) {
    auto ch = find_mixer_channel_for_player(t, 2);
    // Player 2 stays in entry 2 throughout; while the writer also has it in entry 1 the lower
    // channel wins, so 0 and 1 are both right and none never is.
    ASSERT_TRUE(ch == 0u || ch == 1u);
  }
  writer.join();
}

}  // namespace
}  // namespace networking
