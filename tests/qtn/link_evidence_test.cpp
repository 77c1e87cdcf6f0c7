// Which neighbour entries tell that the QTN answers on their link, and how old that word is.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "qtn/links_socket.h"

namespace {

using namespace std::chrono_literals;
using platform::NeighbourEntry;

TEST(LinkEvidence, OnlyAnEntryConfirmedLatelyIsAnAnswer) {
  struct Case {
    const char* name;
    NeighbourEntry entry;
    bool probing;
    std::optional<std::chrono::milliseconds> age;
  } cases[] = {
      {"reachable, confirmed half a second ago", {0x02, 500}, true, 500ms},
      {"reachable, confirmed 2.5 s ago: kept by the kernel after its host may have gone",
       {0x02, 2500},
       true,
       std::nullopt},
      {"reachable, confirmed 30 s ago, and no lookups of our own", {0x02, 30000}, false, 0ms},
      {"reachable, without its ages", {0x02, std::nullopt}, true, 0ms},
      {"stale", {0x04, 100}, true, std::nullopt},
      {"delayed", {0x08, 100}, true, std::nullopt},
      {"being probed", {0x10, 100}, true, std::nullopt},
      {"failed", {0x20, 100}, false, std::nullopt},
      {"incomplete", {0x01, 100}, false, std::nullopt},
      {"an adapter that looks up no addresses", {0x40, 0}, false, std::nullopt},
      {"fixed by hand", {0x80, 90000}, true, 0ms},
  };
  for (const auto& c : cases) EXPECT_EQ(qtn::answer_age(c.entry, c.probing), c.age) << c.name;
}

}  // namespace
