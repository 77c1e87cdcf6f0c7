// Which neighbour entries, and which replies the bridge read itself, tell that the QTN answers
// on their link, and how old that word is: with the bridge's own lookups (the right to send raw
// frames) and without them (an ordinary user).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "qtn/links_socket.h"

namespace {

using namespace std::chrono_literals;
using platform::NeighbourEntry;
using Age = std::optional<std::chrono::milliseconds>;

constexpr platform::HardwareAddress kAdapter{0x02, 0, 0, 0, 0, 1};
constexpr platform::HardwareAddress kQtn{0x02, 0, 0, 0, 0, 9};

TEST(LinkEvidence, EveryKernelStateWithAndWithoutLookupsOfOurOwn) {
  struct Case {
    const char* name;
    std::optional<NeighbourEntry> entry;
    Age reply;         // a reply of the QTN the bridge read itself, this long ago
    Age with_lookups;  // the bridge sends lookups of its own
    Age without;       // it may not (no raw frames)
  } cases[] = {
      {"no entry at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"none (a state of no bits)", NeighbourEntry{0x00, 100, kQtn}, std::nullopt, std::nullopt,
       std::nullopt},
      {"incomplete: a lookup under way", NeighbourEntry{0x01, 100, std::nullopt}, std::nullopt, std::nullopt,
       std::nullopt},
      {"reachable, confirmed half a second ago", NeighbourEntry{0x02, 500, kQtn}, std::nullopt, 500ms, 0ms},
      {"reachable, confirmed 2.5 s ago: kept by the kernel after its host may have gone",
       NeighbourEntry{0x02, 2500, kQtn}, std::nullopt, std::nullopt, 0ms},
      {"reachable, confirmed 30 s ago", NeighbourEntry{0x02, 30000, kQtn}, std::nullopt, std::nullopt, 0ms},
      {"reachable, without its ages", NeighbourEntry{0x02, std::nullopt, kQtn}, std::nullopt, 0ms, 0ms},
      {"stale: the kernel's reachable time ran out", NeighbourEntry{0x04, 3000, kQtn}, std::nullopt,
       std::nullopt, 0ms},
      {"stale, confirmed 1.2 s ago (a short reachable time)", NeighbourEntry{0x04, 1200, kQtn}, std::nullopt,
       1200ms, 0ms},
      {"delay: the kernel waits before it checks", NeighbourEntry{0x08, 6000, kQtn}, std::nullopt,
       std::nullopt, 0ms},
      {"probe: the kernel checks", NeighbourEntry{0x10, 9000, kQtn}, std::nullopt, std::nullopt, 0ms},
      {"failed: the kernel's checks went unanswered", NeighbourEntry{0x20, 12000, kQtn}, std::nullopt,
       std::nullopt, std::nullopt},
      {"a static NOARP entry (an administrator's word)", NeighbourEntry{0x40, 90000, kQtn}, std::nullopt, 0ms,
       0ms},
      {"the NOARP entry of an adapter that looks up no addresses", NeighbourEntry{0x40, 0, kAdapter},
       std::nullopt, std::nullopt, std::nullopt},
      {"permanent (fixed by hand)", NeighbourEntry{0x80, 90000, kQtn}, std::nullopt, 0ms, 0ms},
      {"a broadcast reply read 300 ms ago; the kernel keeps the entry stale",
       NeighbourEntry{0x04, 40000, kQtn}, 300ms, 300ms, 0ms},
      {"a reply read 300 ms ago, no entry yet", std::nullopt, 300ms, 300ms, std::nullopt},
      {"a reply read 2.5 s ago; the entry failed since", NeighbourEntry{0x20, 40000, kQtn}, 2500ms,
       std::nullopt, std::nullopt},
      {"the younger of a reply and a confirmation", NeighbourEntry{0x02, 800, kQtn}, 1500ms, 800ms, 0ms},
  };
  for (const auto& c : cases) {
    const qtn::LinkEvidence evidence{c.entry, c.reply, kAdapter};
    EXPECT_EQ(qtn::answer_age(evidence, true), c.with_lookups) << c.name << ", with lookups of our own";
    EXPECT_EQ(qtn::answer_age(evidence, false), c.without) << c.name << ", without them";
  }
}

}  // namespace
