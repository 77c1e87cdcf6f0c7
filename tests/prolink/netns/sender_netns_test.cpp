// Queries and keepalives of the sender loop as simulated players receive them.

#include <gtest/gtest.h>

#include <thread>

#include "bridge_fixture.h"
#include "prolink/packets.h"
#include "sim-players/sim_packets.h"
#include "sim-players/sim_responder.h"

namespace {

using namespace bridge_test;
using sim::DeviceProfile;
using SenderNetns = NetnsFixture;

TEST_F(SenderNetns, MetadataAndLoopQueriesReachThePlayer) {
  start_bridge([](prolink::Observer& o) { o.request_link_id(4); });
  auto& player = device(DeviceProfile::device("169.254.0.2", "CDJ-2000NXS2", 2));
  ASSERT_TRUE(announce(player, 1));
  {
    // The write handle ends with this block, so the state is free again before the wait, during
    // which the sender loop has to read the deck.
    auto w = state()->write();
    auto& d = w->deck(2);
    d.track_id = 0x01020304;
    d.track_slot = 3;
  }
  ASSERT_TRUE(player.recorder().wait_for(50002, 0x55, 7));
  const auto queries = player.recorder().received(50002, 0x55);
  // The order matters: the seven queries of one metadata request must arrive in this sequence,
  // compared below as byte 40.
  const std::uint8_t kinds[] = {6, 4, 3, 1, 2, 8, 5};
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& q = queries[i];
    EXPECT_EQ(q.from, "169.254.0.1");
    EXPECT_EQ(q.from_port, 50006);
    ASSERT_EQ(q.bytes.size(), 44u);
    // Index j stands for byte 31 + j: the track ID 0x01020304 lies big-endian in bytes 36 to 39,
    // the kind in byte 40 and the slot 3 in byte 42. Index 2 is byte 33, whose marker depends on
    // the MAC and is checked separately.
    const std::uint8_t expected[] = {0x01, 0x00, 0 /* marker */, 0x00, 0x08, 0x01, 0x02,
                                     0x03, 0x04, kinds[i],       0x02, 0x03, 0x01};
    for (std::size_t j = 0; j < sizeof expected; ++j) {
      if (j != 2) {
        EXPECT_EQ(q.bytes[31 + j], expected[j]) << "query " << i << " byte " << 31 + j;
      }
    }
    // link_marker leaves out the byte it is stored in, so it can be recomputed over the finished
    // datagram. The 4 is the link ID requested in start_bridge.
    EXPECT_EQ(q.bytes[33], prolink::link_marker(q.bytes, 33, bridge->obs->mac(), 4));
  }
  {
    auto st = state()->read();
    EXPECT_EQ(st->decks.at(2).queried_track.id, 0x01020304u);
    EXPECT_TRUE(st->decks.at(2).first_query_at.has_value());
  }

  // Without the clear, the seven earlier queries would satisfy the wait at once and front() would
  // return one of them.
  player.recorder().clear();
  state()->write()->deck(2).loop_query_pending = true;
  ASSERT_TRUE(player.recorder().wait_for(50002, 0x55, 1));
  const auto loop = player.recorder().received(50002, 0x55).front();
  EXPECT_EQ(loop.bytes[40], 8);
  EXPECT_EQ(loop.bytes[42], 3);
  EXPECT_FALSE(state()->read()->decks.at(2).loop_query_pending);
}

TEST_F(SenderNetns, MetadataRequestTasksAreSpacedAndNeverOverlap) {
  // The loop's periods run on this clock; the pauses between queries are real.
  auto clock = std::make_shared<rt::ManualClock>();
  start_bridge([&](prolink::Observer& o) {
    o.clock = clock;
    o.timings.request_spacing = 3s;
    // Real pauses of 40 ms stretch one task of seven queries over roughly 240 ms, which leaves
    // time to advance the clock while it is still sending.
    o.timings.metadata_query_pause = 40ms;
  });
  auto& player = device(DeviceProfile::device("169.254.0.2", "CDJ-2000NXS2", 2));
  ASSERT_TRUE(announce(player, 1));
  state()->write()->deck(2).track_id = 42;  // no title, no assets: always due
  ASSERT_TRUE(player.recorder().wait_for(50002, 0x55, 1));
  // Spacing and the retry interval have passed while the first task is
  // still sending: the second one waits for it to finish.
  clock->advance(10s);
  ASSERT_TRUE(player.recorder().wait_for(50002, 0x55, 14));
  std::vector<std::uint8_t> kinds;
  for (const auto& q : player.recorder().received(50002, 0x55)) kinds.push_back(q.bytes[40]);
  // Two whole sequences in a row show that the tasks did not overlap; an overlap would mix the
  // kinds of both.
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{6, 4, 3, 1, 2, 8, 5, 6, 4, 3, 1, 2, 8, 5}));
  // Without time passing on the loop's clock no third task starts.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(player.recorder().received(50002, 0x55).size(), 14u);
  // The second request counts as a retry, the first does not.
  EXPECT_EQ(state()->read()->decks.at(2).metadata_retries, 1);
}

// Two players load 0.5 s apart, with the product's periods: the second
// deck's title does not wait for the spacing of the first deck's request.
TEST_F(SenderNetns, TwoPlayersLoadingHalfASecondApartBothGetTheirTitlesAtOnce) {
  start_bridge(
      [](prolink::Observer& o) {
        const prolink::ObserverTimings product;
        o.timings.sender_tick = product.sender_tick;
        o.timings.request_spacing = product.request_spacing;
        o.timings.metadata_query_pause = product.metadata_query_pause;
      },
      true);
  auto& p2 = device(DeviceProfile::device("169.254.0.2", "CDJ-2000NXS2", 2));
  auto& p3 = device(DeviceProfile::device("169.254.0.3", "CDJ-2000NXS2", 3));
  ASSERT_TRUE(announce(p2, 1));
  ASSERT_TRUE(announce(p3, 2));
  sim::TrackAssets first, second;
  first.track_id = 77;
  first.title = u"First Song";
  second.track_id = 88;
  second.title = u"Second Song";
  sim::Responder r2(p2, {first}), r3(p3, {second});
  const auto status = [](std::uint8_t number, std::uint32_t track) {
    sim::StatusFields f;
    f.number = number;
    f.track_id = track;
    f.track_source_player = number;
    f.track_slot = 3;
    f.track_type = 1;
    return sim::status_packet(f);
  };
  // A deck that does not exist yet yields an empty string, which equals neither title, so polling
  // can begin before the first status is handled.
  const auto title_of = [&](std::uint8_t p) {
    auto st = state()->read();
    const auto it = st->decks.find(p);
    return it == st->decks.end() ? std::string() : it->second.title;
  };
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> loaded2, loaded3, titled2, titled3;
  const auto start = Clock::now();
  // Players send their status every 100 ms.
  while (Clock::now() - start < test_support::patient(5s) && !(titled2 && titled3)) {
    const auto now = Clock::now();
    p2.send(50002, "169.254.0.1", 50002, status(2, 77));
    // Set once, at the first status: the repeated ones must not restart the measurement.
    if (!loaded2) loaded2 = now;
    if (now - start >= 500ms) {
      p3.send(50002, "169.254.0.1", 50002, status(3, 88));
      if (!loaded3) loaded3 = now;
    }
    // Ten polls of 10 ms fill the 100 ms between two statuses and time the arrival of a title to
    // about 10 ms.
    for (int i = 0; i < 10; ++i) {
      if (!titled2 && title_of(2) == "First Song") titled2 = Clock::now();
      if (!titled3 && title_of(3) == "Second Song") titled3 = Clock::now();
      std::this_thread::sleep_for(10ms);
    }
  }
  // Guards the dereferences below: after a timeout either optional may be empty.
  ASSERT_TRUE(titled2 && titled3);
  EXPECT_LE(*titled2 - *loaded2, test_support::patient(600ms));
  EXPECT_LE(*titled3 - *loaded3, test_support::patient(600ms));
}

TEST_F(SenderNetns, SendErrorsAreReportedAndKeepalivesGoOn) {
  sim::SimMonitor monitor(sockets, {50000});
  start_bridge();
  ASSERT_TRUE(eventually([&] { return bridge->obs->query_socket() != nullptr; }));
  {
    auto w = state()->write();
    auto& d = w->deck(1);
    d.ip = "169.254.255.255";  // the query socket may not broadcast
    d.track_id = 9;
    d.loop_query_pending = true;
    auto& bad = w->deck(2);
    bad.ip = "not an address";
    bad.track_id = 9;
    bad.loop_query_pending = true;
  }
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) {
    return s.count_log_prefix("ERROR loop query to 169.254.255.255:50002: ") == 1;
  }));
  // At least one instead of exactly one, since a request consists of several queries and is
  // repeated while the title is missing.
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) {
    return s.count_log_prefix("ERROR meta query to 169.254.255.255:50002: ") >= 1;
  }));
  // Drops the keepalives sent before the errors, so the three counted next show that the loop went
  // on after them.
  monitor.recorder().clear();
  EXPECT_TRUE(monitor.recorder().wait_for(50000, 0x06, 3));
  EXPECT_FALSE(bridge->sender.finished());
}

TEST_F(SenderNetns, FollowsAChangeOfTheInterfaceAddress) {
  sim::SimMonitor monitor(sockets, {50000});
  start_bridge();
  ASSERT_TRUE(monitor.recorder().wait_for(50000, 0x06, 1));
  const auto old_socket = bridge->obs->query_socket();
  ASSERT_NE(old_socket, nullptr);
  ASSERT_EQ(test_support::run_command({"ip", "addr", "del", "169.254.0.1/16", "dev", peer->local_if()}), 0);
  ASSERT_EQ(test_support::run_command({"ip", "addr", "add", "169.254.0.7/16", "dev", peer->local_if()}), 0);
  // The test takes this line as the last of the three: the snapshot that follows must already hold
  // the other two.
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) {
    return s.count_log("Send socket rebound to new IP 169.254.0.7") == 1;
  }));
  const auto s = events.snapshot();
  EXPECT_EQ(s.count_log("IP changed from 169.254.0.1 to 169.254.0.7"), 1u);
  EXPECT_EQ(s.count_log("Recreated send socket for new IP 169.254.0.7"), 1u);
  EXPECT_NE(bridge->obs->query_socket(), old_socket);
  // Keepalives from the old address may still be in the recorder, so the sender is matched too.
  // Bytes 44 to 47 carry the IPv4 address inside the packet; 169 first and 7 last mean that the
  // payload follows the change as well as the socket.
  EXPECT_TRUE(monitor.recorder().wait_until([](const std::vector<sim::Datagram>& all) {
    for (const auto& d : all) {
      if (d.from == "169.254.0.7" && d.type() == 0x06 && d.bytes.size() == 54 && d.bytes[44] == 169 &&
          d.bytes[47] == 7) {
        return true;
      }
    }
    return false;
  }));
}

}  // namespace
