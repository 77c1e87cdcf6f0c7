// The status loop's log lines for what players report.
#include "prolink/status_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "prolink/status_packet.h"
#include "rt/rate_limit.h"

namespace {

using namespace std::chrono_literals;

// A flood of status packets that each name another track (20,000 junk packets once gave as
// many lines) makes at most one "track→" line per player and period; the next line after the
// period says how many were left out.
TEST(TrackChangeLine, AtMostOnePerPlayerAndPeriodWithTheCountLeftOut) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::LogRateLimiter limits(clock, 10s);
  prolink::CdjStatus s;
  s.track_source_player = 2;
  s.track_slot = 3;
  s.track_type = 1;
  std::vector<std::string> lines;
  const auto change = [&](std::uint8_t player, std::uint32_t id) {
    s.track_id = id;
    if (auto line = prolink::track_change_log_line(limits, player, s)) lines.push_back(*line);
  };
  for (std::uint32_t id = 1; id <= 20000; ++id) change(1, id);
  change(2, 7);
  change(2, 8);
  EXPECT_EQ(lines, (std::vector<std::string>{"Player 1: track\u21921 src=2 slot=3 type=1",
                                             "Player 2: track\u21927 src=2 slot=3 type=1"}));
  clock->advance(9s);
  change(1, 20001);
  EXPECT_EQ(lines.size(), 2u);
  clock->advance(1s);
  change(1, 20002);
  change(2, 9);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Player 1: track\u219220002 src=2 slot=3 type=1 (20000 similar lines left out)");
  EXPECT_EQ(lines[3], "Player 2: track\u21929 src=2 slot=3 type=1 (1 similar lines left out)");
}

}  // namespace
