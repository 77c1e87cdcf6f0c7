/*
 * Checks, by a table of cases, that pruning after each parked list leaves a deck with its highest
 * track ids up to the limit.
 */
#include "waveform/prune_pending.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "prolink/cdj_cue.h"

namespace waveform {
namespace {

using Parked = std::map<std::pair<std::uint8_t, std::uint32_t>, std::vector<prolink::CdjCue>>;

// The map orders its keys by deck, then track, so the ids come out ascending whatever the parking
// order.
std::vector<std::uint32_t> tracks_of(const Parked& m, std::uint8_t deck) {
  std::vector<std::uint32_t> out;
  for (const auto& [k, v] : m)
    if (k.first == deck) out.push_back(k.second);
  return out;
}

TEST(PrunePending, KeepsTheHighestTrackIdsOfTheDeckOnly) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> parked;  // in parking order, for deck 2
    std::size_t limit;
    std::vector<std::uint32_t> kept;
  };
  const Case cases[] = {
      {"the list just parked has the lowest id",
       {5, 9, 12, 40, 41, 42, 43, 44, 7},
       8,
       {7, 9, 12, 40, 41, 42, 43, 44}},
      {"the new list is the one dropped",
       {9, 12, 40, 41, 42, 43, 44, 45, 3},
       8,
       {9, 12, 40, 41, 42, 43, 44, 45}},
      {"at the limit nothing goes", {1, 2, 3}, 3, {1, 2, 3}},
      {"limit 0 empties the deck", {1, 2}, 0, {}},
  };
  for (const auto& c : cases) {
    Parked m;
    // These keys sort just before and after deck 2's, so pruning past either end of its range
    // would show.
    m[{1, 1}] = {};  // other decks are never touched
    m[{3, 2}] = {};
    for (auto t : c.parked) {
      m[{2, t}] = {prolink::CdjCue{}};
      // Pruned after each insert: in the first case the ninth list, 7, exceeds 8 and pushes out 5.
      prune_pending(m, 2, c.limit);
    }
    EXPECT_EQ(tracks_of(m, 2), c.kept) << c.name;
    EXPECT_EQ(tracks_of(m, 1), std::vector<std::uint32_t>{1}) << c.name;
    EXPECT_EQ(tracks_of(m, 3), std::vector<std::uint32_t>{2}) << c.name;
  }
}

}  // namespace
}  // namespace waveform
