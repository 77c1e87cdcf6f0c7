/*
 * Checks how outgoing queries are chosen, built and reported when sending fails. Pending flags on
 * the decks are taken out of the shared observer state as a list of targets, and a target is
 * turned into a 44-byte loop query. Send errors pass through a rate limiter driven by a manual
 * clock, so time moves only when a test advances it.
 */
#include "prolink/sender.h"

#include <gtest/gtest.h>

namespace {

// Decks 2 and 3 lack a track or an address, so they give no target, yet their flags are cleared
// too. The second take therefore comes back empty.
TEST(LoopQueries, TakesEveryFlagButQueriesOnlyDecksWithTrackAndAddress) {
  prolink::ObserverState st;
  auto& a = st.deck(1);
  a.loop_query_pending = true;
  a.ip = "169.254.0.2";
  a.track_id = 42;
  a.track_slot = 3;
  auto& no_track = st.deck(2);
  no_track.loop_query_pending = true;
  no_track.ip = "169.254.0.3";
  auto& no_ip = st.deck(3);
  no_ip.loop_query_pending = true;
  no_ip.track_id = 9;
  auto& b = st.deck(4);
  b.loop_query_pending = true;
  b.ip = "169.254.0.5";
  b.track_id = 7;
  st.deck(5).ip = "169.254.0.6";

  const auto targets = prolink::take_loop_queries(st);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].player, 1);
  EXPECT_EQ(targets[0].ip, "169.254.0.2");
  EXPECT_EQ(targets[1].player, 4);
  for (const auto& [p, d] : st.decks) EXPECT_FALSE(d.loop_query_pending) << int(p);
  EXPECT_TRUE(prolink::take_loop_queries(st).empty());
}

TEST(LoopQueries, PacketLayout) {
  const prolink::Mac mac{0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
  const auto p = prolink::build_loop_query(mac, {"169.254.0.2", 2, 0x11223344, 0}, 3);
  const std::uint8_t expected[44] = {'Q',  's',  'p',
                                     't',  '1',  'W',
                                     'm',  'J',  'O',
                                     'L',  0x55,  // header
                                     'Q',  'Z',  'B',
                                     '-',  'Q',  'U',
                                     'I',  'L',  'L',
                                     'M',  'A',  'R',
                                     'D',  'E',  'N',
                                     0,    0,    0,
                                     0,    0,  // name
                                     0x01, 0x00, 0x00 /* marker */,
                                     0x00, 0x08, 0x11,
                                     0x22, 0x33, 0x44,
                                     0x08, 0x02, 0x02 /* slot 0 */,
                                     0x01};
  // Byte 33 holds a marker computed from the packet, so its zero in the table is only a
  // placeholder and is compared separately below.
  for (std::size_t i = 0; i < 44; ++i) {
    if (i != 33) {
      EXPECT_EQ(p[i], expected[i]) << i;
    }
  }
  EXPECT_EQ(p[33], prolink::link_marker(p, 33, mac, 3));
  // A slot of 0 is sent as 2, as the table shows at byte 42; a non-zero slot such as 4 goes out as
  // it is.
  EXPECT_EQ(prolink::build_loop_query(mac, {"x", 2, 1, 4}, 3)[42], 4);
}

// A socket whose interface has gone fails every send: a line per kind and
// player each period, saying how many were left out, not one per datagram.
TEST(QuerySendFailures, AreReportedOncePerPeriodForEachKindAndPlayer) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::LogRateLimiter limits(clock);
  std::vector<std::string> lines;
  const std::function<void(const std::string&)> on_log = [&](const std::string& l) { lines.push_back(l); };
  const std::error_code gone(ENODEV, std::system_category());
  // Fifteen reports fall into three keys of kind and address. Each key lets its first line out and
  // holds back the other four.
  for (int i = 0; i < 5; ++i) {
    prolink::report_query_send_failure(on_log, &limits, "meta query", "169.254.0.2", gone);
    prolink::report_query_send_failure(on_log, &limits, "meta query", "169.254.0.3", gone);
    prolink::report_query_send_failure(on_log, &limits, "loop query", "169.254.0.2", gone);
  }
  clock->advance(rt::LogRateLimiter::kDefaultPeriod);
  // The first line after the period carries the count held back for its own key, here 4 from
  // rounds two to five.
  prolink::report_query_send_failure(on_log, &limits, "meta query", "169.254.0.2", gone);
  // Without a log function nothing is written; without a limiter the line still goes out.
  prolink::report_query_send_failure(nullptr, &limits, "meta query", "169.254.0.3", gone);
  prolink::report_query_send_failure(on_log, nullptr, "loop query", "169.254.0.4", gone);
  const std::string no_device = gone.message();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ERROR meta query to 169.254.0.2:50002: " + no_device,
                       "ERROR meta query to 169.254.0.3:50002: " + no_device,
                       "ERROR loop query to 169.254.0.2:50002: " + no_device,
                       "ERROR meta query to 169.254.0.2:50002: " + no_device + " (4 similar lines left out)",
                       "ERROR loop query to 169.254.0.4:50002: " + no_device,
                   }));
}

}  // namespace
