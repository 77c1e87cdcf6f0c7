#include "prolink/discovery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "prolink/deck_verdict.h"
#include "prolink/mixer_levels.h"
#include "prolink/mixer_packet.h"
#include "prolink/packets.h"

namespace {

using namespace std::chrono_literals;
using prolink::Discovery;

struct Recorder {
  std::vector<std::string> logs, warnings;
  std::vector<std::tuple<std::string, std::uint8_t, std::string>> connected, disconnected;
};

std::shared_ptr<std::atomic<std::uint8_t>> cell(std::uint8_t v) {
  return std::make_shared<std::atomic<std::uint8_t>>(v);
}

// Keepalive in the port 50000 layout as other devices send it: byte 36 is the
// device number (a bridge puts its marker there).
std::vector<std::uint8_t> keepalive(const std::string& name, std::uint8_t number, std::size_t size = 54,
                                    std::uint8_t kind = 0,
                                    prolink::Mac mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}) {
  std::vector<std::uint8_t> p(std::max<std::size_t>(size, 54), 0);
  const char magic[] = "Qspt1WmJOL";
  std::copy(magic, magic + 10, p.begin());
  p[10] = 0x06;
  p[11] = kind;
  for (std::size_t i = 0; i < name.size() && i < 20; ++i) p[12 + i] = static_cast<std::uint8_t>(name[i]);
  p[32] = 1;
  p[33] = 1;
  p[35] = static_cast<std::uint8_t>(size);
  p[36] = number;
  std::copy(mac.begin(), mac.end(), p.begin() + 38);
  p[53] = 0x20;
  p.resize(size);
  return p;
}

// Another bridge's keepalive: its marker carries `link_id`.
std::vector<std::uint8_t> bridge_keepalive(std::uint8_t link_id,
                                           prolink::Mac mac = {2, 0, 0, 0xa1, 0xb2, 0xc3}) {
  auto p = keepalive("QZB-QUILLMARDEN", 0, 54, 0, mac);
  p[36] = prolink::link_marker(p, 36, mac, link_id);
  return p;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { make("192.168.1.20"); }

  void make(const char* own) {
    rec = {};
    in.interface_addr = asio::ip::make_address_v4(own);
    in.state = prolink::make_shared_state();
    in.requested_link_id = cell(0);
    in.auto_link_id = cell(1);
    in.devices_seen = cell(1);
    in.callbacks.on_log = [this](const std::string& t) { rec.logs.push_back(t); };
    in.callbacks.on_warning = [this](const std::string& t) { rec.warnings.push_back(t); };
    in.callbacks.on_device_connected = [this](const std::string& ip, std::uint8_t n,
                                              const std::string& name) {
      rec.connected.emplace_back(ip, n, name);
    };
    in.callbacks.on_device_disconnected = [this](const std::string& ip, std::uint8_t n,
                                                 const std::string& name) {
      rec.disconnected.emplace_back(ip, n, name);
    };
    d = std::make_unique<Discovery>(in, t0);
  }

  void feed(const std::vector<std::uint8_t>& p, const char* from, rt::Instant at) {
    d->handle_datagram(p, from, at);
  }
  std::uint8_t pid(const char* ip) { return in.state->read()->pid_for_ip(ip); }
  // A status report of the player on `n` arrived at `at`.
  void status_heard(std::uint8_t n, rt::Instant at) {
    auto w = in.state->write();
    auto& deck = w->deck(n);
    deck.status.heard(at);
    prolink::device_of(*w, deck)->heard(at);
    prolink::device_of(*w, deck)->status_at = at;
  }

  const rt::Instant t0 = rt::Instant{} + 1h;
  prolink::LoopInputs in;
  Recorder rec;
  std::unique_ptr<Discovery> d;
};

TEST_F(DiscoveryTest, IgnoresOwnShortAndForeignDatagrams) {
  feed(keepalive("CDJ-3000", 1), "192.168.1.20", t0);  // own address
  auto no_magic = keepalive("CDJ-3000", 2);
  no_magic[0] = 'X';
  feed(no_magic, "192.168.1.31", t0);
  auto status_type = keepalive("CDJ-3000", 2);
  status_type[10] = 0x0a;
  feed(status_type, "192.168.1.32", t0);
  feed(keepalive("CDJ-3000", 2, 11), "192.168.1.33", t0);
  for (std::size_t n = 0; n < 11; ++n) feed(keepalive("CDJ-3000", 2, n), "192.168.1.34", t0);
  EXPECT_EQ(in.devices_seen->load(), 1);
  EXPECT_TRUE(in.state->read()->decks.empty());
  EXPECT_TRUE(rec.logs.empty());
}

TEST_F(DiscoveryTest, ShortKeepalivesOnlyCountAsDevices) {
  for (std::size_t n = 12; n < 40; ++n)
    feed(keepalive("CDJ-3000", 2, n), ("10.0.0." + std::to_string(n)).c_str(), t0);
  EXPECT_EQ(in.devices_seen->load(), 29);
  EXPECT_TRUE(in.state->read()->decks.empty());
  // Byte 11 non-zero: not counted, but a full one still registers.
  feed(keepalive("CDJ-3000", 3, 54, 1), "10.0.1.1", t0);
  EXPECT_EQ(in.devices_seen->load(), 29);
  EXPECT_EQ(pid("10.0.1.1"), 3);
}

TEST_F(DiscoveryTest, DevicesSeenSaturatesAndExpiresOnlyOnArrival) {
  for (int i = 0; i < 300; ++i)
    feed(keepalive("X", 0, 20), ("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200)).c_str(),
         t0);
  EXPECT_EQ(in.devices_seen->load(), 255);
  // Everyone falls silent: the value stays until the next keepalive arrives.
  d->housekeeping(t0 + 60s);
  EXPECT_EQ(in.devices_seen->load(), 255);
  feed(keepalive("X", 0, 20), "10.9.9.9", t0 + 60s);
  EXPECT_EQ(in.devices_seen->load(), 2);
  // 4.999 s is not yet old; 5 s is.
  feed(keepalive("X", 0, 20), "10.9.9.8", t0 + 64999ms);
  EXPECT_EQ(in.devices_seen->load(), 3);
  feed(keepalive("X", 0, 20), "10.9.9.8", t0 + 65s);
  EXPECT_EQ(in.devices_seen->load(), 2);
}

TEST_F(DiscoveryTest, RegistersPlayersAndMixersByNameAndNumber) {
  struct Case {
    const char* name;
    std::uint8_t number;
    bool registered;
  };
  const Case cases[] = {
      {"CDJ-3000", 1, true},  {"XDJ-1000MK2", 6, true},     {"CDJ-3000", 7, false},
      {"cdj-3000", 2, false}, {"DJM-900NXS2", 33, true},    {"DJM-V10", 0, false},
      {"CDJ-3000", 0, false}, {"XDJ DJM combo", 33, false}, {"rekordbox", 3, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string ip = "10.0.2." + std::to_string(++i);
    feed(keepalive(c.name, c.number), ip.c_str(), t0);
    EXPECT_EQ(pid(ip.c_str()) != 0, c.registered) << c.name << " " << int(c.number);
  }
  auto st = in.state->read();
  ASSERT_TRUE(st->decks.contains(33));
  EXPECT_EQ(st->decks.at(33).name, "DJM-900NXS2");
  EXPECT_EQ(st->decks.at(1).first_seen_at, t0);
  EXPECT_EQ(rec.connected.size(), 3u);
  EXPECT_EQ(rec.logs.front(), "Discovered CDJ-3000 player=1 at 10.0.2.1");
}

TEST_F(DiscoveryTest, OneAddressRegistersAtMostThreeDevicesAndOtherNumbersAreBounded) {
  // An all-in-one unit: two players and its mixer from one address.
  for (const auto& [name, number] : {std::pair{"XDJ-XZ", 1}, {"XDJ-XZ", 2}, {"DJM-XZ", 33}})
    feed(keepalive(name, number), "10.0.3.1", t0);
  EXPECT_EQ(rec.connected.size(), 1u);                 // announced once per address
  feed(keepalive("DJM-XZ", 33), "10.0.3.1", t0 + 1s);  // a known number still refreshes
  // A hostile sender walking through every mixer number.
  for (int n = 7; n <= 255; ++n) feed(keepalive("DJM-900NXS2", static_cast<std::uint8_t>(n)), "10.0.4.1", t0);
  feed(keepalive("CDJ-3000", 3), "10.0.3.1", t0 + 2s);  // beyond the unit's share
  {
    auto st = in.state->read();
    const auto from = [&](const char* ip) {
      return std::count_if(st->decks.begin(), st->decks.end(),
                           [&](const auto& kv) { return kv.second.ip == ip; });
    };
    EXPECT_EQ(from("10.0.3.1"), 3);
    EXPECT_EQ(from("10.0.4.1"), 3);
    EXPECT_FALSE(st->decks.contains(3));
  }
  EXPECT_EQ(rec.connected.size(), 2u);

  // Mixer numbers from many addresses fill at most kMaxOtherDevices places; a gone one gives its place up.
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "10.0.5." + std::to_string(i);
    feed(keepalive("DJM-A9", static_cast<std::uint8_t>(100 + i)), ip.c_str(), t0);
  }
  const auto others = [&] {
    auto st = in.state->read();
    return std::count_if(st->decks.begin(), st->decks.end(),
                         [](const auto& kv) { return !prolink::is_player_number(kv.first); });
  };
  EXPECT_EQ(others(), static_cast<long>(prolink::kMaxOtherDevices));
  in.state->write()->decks.at(33).ip.clear();  // the unit's mixer has gone
  feed(keepalive("DJM-A9", 150), "10.0.6.1", t0 + 3s);
  EXPECT_EQ(pid("10.0.6.1"), 150);
  EXPECT_EQ(others(), static_cast<long>(prolink::kMaxOtherDevices));
  EXPECT_FALSE(in.state->read()->decks.contains(33));
  // No address leads to the place given up.
  auto st = in.state->read();
  for (const auto& [ip, player] : st->player_by_ip) EXPECT_TRUE(st->decks.contains(player)) << ip;
}

TEST_F(DiscoveryTest, AnnouncesOnceAndRefreshesNameAndAddress) {
  feed(keepalive("CDJ-3000", 2), "10.0.0.2", t0);
  feed(keepalive("CDJ\x01-3000 ", 2), "10.0.0.2", t0 + 1s);  // control character and space come out clean
  {
    auto w = in.state->write();
    w->deck(2).ip = "stale";
  }
  feed(keepalive("CDJ-3000NXS", 2), "10.0.0.2", t0 + 2s);
  ASSERT_EQ(rec.connected.size(), 1u);
  EXPECT_EQ(rec.connected[0],
            std::make_tuple(std::string("10.0.0.2"), std::uint8_t{2}, std::string("CDJ-3000")));
  auto st = in.state->read();
  EXPECT_EQ(st->decks.at(2).name, "CDJ-3000NXS");
  EXPECT_EQ(st->decks.at(2).ip, "10.0.0.2");
  EXPECT_EQ(st->decks.at(2).first_seen_at, t0);
}

// A mixer that sent its fader levels once and then rests keeps them for as
// long as its keepalives arrive, whatever the discovery rules make of them.
TEST_F(DiscoveryTest, AMixersKeepalivesHoldItsRestingFaderLevels) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> keepalive;
    const char* from;
    double level;  // of channel 1, 30 s on
  } cases[] = {
      {"the mixer", keepalive("DJM-900NXS2", 33), "10.0.0.33", 200 / 255.0},
      {"an all-in-one unit", keepalive("XDJ-XZ", 1), "10.0.0.33", 200 / 255.0},
      {"a mixer of no known name", keepalive("MX-1", 33), "10.0.0.33", 200 / 255.0},
      {"a short keepalive", keepalive("DJM-900NXS2", 33, 20), "10.0.0.33", 200 / 255.0},
      {"another device", keepalive("CDJ-3000", 2), "10.0.0.2", 0.0},
  };
  for (const auto& c : cases) {
    make("192.168.1.20");
    prolink::DjmStatus levels;
    levels.channels[0].fader = 200 / 255.0;
    {
      auto w = in.state->write();
      prolink::apply_djm_status(*w, levels, "10.0.0.33", t0);
    }
    for (auto at = t0 + 1500ms; at <= t0 + 30s; at += 1500ms) feed(c.keepalive, c.from, at);
    EXPECT_DOUBLE_EQ(prolink::channel_levels(*in.state->read(), t0 + 30s)[0], c.level) << c.name;
  }
}

TEST_F(DiscoveryTest, DeclaresSilentPlayersLostAfterMoreThanTheLimit) {
  feed(keepalive("CDJ-3000", 3), "10.0.0.3", t0);
  // Never sends status, and announces itself on: never lost.
  feed(keepalive("CDJ-3000", 4), "10.0.0.4", t0);
  feed(keepalive("CDJ-3000", 4), "10.0.0.4", t0 + 10s);
  {
    auto w = in.state->write();
    auto& deck = w->deck(3);
    deck.status.heard(t0);
    prolink::device_of(*w, deck)->heard(t0);
    prolink::device_of(*w, deck)->status_at = t0;
    deck.playing = true;
    deck.play_state = 3;
    prolink::note_position(*w, deck, 10000, t0, t0);
    deck.title = "T";
    deck.artist = "A";
  }
  d->housekeeping(t0 + 15s);
  EXPECT_TRUE(rec.disconnected.empty());
  d->housekeeping(t0 + 15s + 1ns);
  ASSERT_EQ(rec.disconnected.size(), 1u);
  EXPECT_EQ(rec.disconnected[0],
            std::make_tuple(std::string("10.0.0.3"), std::uint8_t{3}, std::string("CDJ-3000")));
  EXPECT_EQ(rec.logs.back(), "Device disconnected: player=3 ip=10.0.0.3");
  {
    auto st = in.state->read();
    const auto& deck = st->decks.at(3);
    EXPECT_TRUE(deck.ip.empty() && deck.title.empty() && deck.artist.empty());
    EXPECT_FALSE(deck.playing);
    EXPECT_EQ(deck.play_state, 0) << "the state of a deck nothing is known of";
    EXPECT_DOUBLE_EQ(
        prolink::tell(deck, st->devices, st->pause, t0 + 15s + 1ns, prolink::kDeckLimits).position_ms, 14000)
        << "where the extrapolation stopped";
    EXPECT_TRUE(deck.status.ended) << "the loss ends the status stream; the playhead record stays";
    EXPECT_EQ(deck.status.at, t0);
    EXPECT_EQ(st->pid_for_ip("10.0.0.3"), 0);
    EXPECT_EQ(st->pid_for_ip("10.0.0.4"), 4);
  }
  // Keepalives without status: registered anew once, and kept while they
  // come, though no status follows; lost once they too have stopped for the limit.
  for (auto at = t0 + 20s; at <= t0 + 40s; at += 1s) {
    feed(keepalive("CDJ-3000", 3), "10.0.0.3", at);
    feed(keepalive("CDJ-3000", 4), "10.0.0.4", at);
    d->housekeeping(at + 500ms);
  }
  EXPECT_EQ(rec.connected.size(), 3u);
  EXPECT_EQ(rec.disconnected.size(), 1u);
  EXPECT_EQ(in.state->read()->decks.at(3).first_seen_at, t0 + 20s);
  d->housekeeping(t0 + 55s);
  EXPECT_EQ(rec.disconnected.size(), 1u);
  d->housekeeping(t0 + 55s + 1ns);
  EXPECT_EQ(rec.disconnected.size(), 3u) << "both, their keepalives stopped for the limit";
}

// A mixer switched off (its keepalives stop; it sends no status) is lost
// once nothing of it was heard for the limit, and takes its levels with it:
// back on the link, it is a new device whose levels are unknown until it
// sends them.
TEST_F(DiscoveryTest, AMixerWhoseKeepalivesStopIsLostWithItsLevels) {
  {
    prolink::DjmStatus levels;
    levels.channels[0].fader = 200 / 255.0;
    auto w = in.state->write();
    prolink::apply_djm_status(*w, levels, "10.0.0.33", t0);
  }
  for (auto at = t0; at <= t0 + 3s; at += 1500ms) feed(keepalive("DJM-900NXS2", 33), "10.0.0.33", at);
  d->housekeeping(t0 + 3s + 15s);
  EXPECT_TRUE(rec.disconnected.empty()) << "not yet silent for more than the limit";
  d->housekeeping(t0 + 3s + 15s + 1ns);
  ASSERT_EQ(rec.disconnected.size(), 1u);
  EXPECT_EQ(std::get<1>(rec.disconnected[0]), 33);
  feed(keepalive("DJM-900NXS2", 33), "10.0.0.33", t0 + 20s);
  EXPECT_EQ(rec.connected.size(), 2u) << "connected again";
  EXPECT_FALSE(prolink::told_mixer_levels(*in.state->read(), t0 + 20s)) << "its old levels are gone";
}

// A player that keeps announcing itself while its status stops is never lost
// while it announces: no lost-and-found cycle at each keepalive.
TEST_F(DiscoveryTest, APlayerThatAnnouncesWithoutStatusStaysRegistered) {
  feed(keepalive("CDJ-3000", 3), "10.0.0.3", t0);
  status_heard(3, t0);
  for (auto at = t0 + 1s; at <= t0 + 60s; at += 1s) {
    feed(keepalive("CDJ-3000", 3), "10.0.0.3", at);
    if ((at - t0) % 2s == 0s) d->housekeeping(at);
  }
  EXPECT_TRUE(rec.disconnected.empty());
  EXPECT_EQ(rec.connected.size(), 1u);
  EXPECT_EQ(in.state->read()->decks.at(3).ip, "10.0.0.3");
  EXPECT_EQ(in.state->read()->decks.at(3).first_seen_at, t0);
}

// The bridge itself was stopped for 20 s: nobody's silence counts from
// before that. A player heard again stays; one that left during the stop is
// lost once it has been silent for the limit since.
TEST_F(DiscoveryTest, APauseOfTheBridgeItselfLosesNobody) {
  for (const std::uint8_t n : {3, 4}) {
    feed(keepalive("CDJ-3000", n), n == 3 ? "10.0.0.3" : "10.0.0.4", t0);
    status_heard(n, t0);
  }
  const auto resumed = t0 + 21s;
  prolink::note_pause_end(*in.state->write(), resumed);
  d->housekeeping(resumed + 500ms);
  EXPECT_TRUE(rec.disconnected.empty()) << "lost for the bridge's own pause";
  status_heard(4, resumed + 200ms);
  d->housekeeping(resumed + 15s);
  EXPECT_TRUE(rec.disconnected.empty());
  d->housekeeping(resumed + 15s + 1ns);
  ASSERT_EQ(rec.disconnected.size(), 1u);
  EXPECT_EQ(std::get<1>(rec.disconnected[0]), 3) << "the one that left";
  d->housekeeping(resumed + 15s + 200ms + 1ns);
  EXPECT_EQ(rec.disconnected.size(), 2u) << "then silent as long since its last status";
}

TEST(LinkIdChoice, LowestFreeAndTieBreak) {
  EXPECT_EQ(prolink::lowest_free_link_id({}), 1);
  EXPECT_EQ(prolink::lowest_free_link_id({1, 2, 4}), 3);
  EXPECT_EQ(prolink::lowest_free_link_id({1, 2, 3, 4, 5, 6, 7, 8}), 1);

  const auto own = asio::ip::make_address_v4("192.168.1.20");
  prolink::OtherBridges b;
  EXPECT_EQ(prolink::choose_auto_link_id(3, b, own), 3);
  b["192.168.1.10"] = {1, {}};
  EXPECT_EQ(prolink::choose_auto_link_id(1, b, own), 2);
  EXPECT_EQ(prolink::choose_auto_link_id(2, b, own), 2);
  b.clear();
  b["192.168.1.30"] = {1, {}};
  EXPECT_EQ(prolink::choose_auto_link_id(1, b, own), 1);
  b["192.168.1.20"] = {1, {}};  // equal address: yield
  EXPECT_EQ(prolink::choose_auto_link_id(1, b, own), 2);
  b.clear();
  b["not an address"] = {1, {}};  // counts as 0
  EXPECT_EQ(prolink::choose_auto_link_id(1, b, own), 2);
  // Numeric, not textual, order: 10.0.0.9 < 10.0.0.10 < own 10.0.0.11.
  b.clear();
  b["10.0.0.10"] = {1, {}};
  EXPECT_EQ(prolink::choose_auto_link_id(1, b, asio::ip::make_address_v4("10.0.0.9")), 1);
  EXPECT_EQ(prolink::choose_auto_link_id(1, b, asio::ip::make_address_v4("10.0.0.11")), 2);
  // All eight taken and a lower bridge on ours: 1.
  b.clear();
  for (std::uint8_t id = 1; id <= 8; ++id) b["10.0.0." + std::to_string(id)] = {id, {}};
  EXPECT_EQ(prolink::choose_auto_link_id(5, b, own), 1);
  for (std::uint8_t cur : {0, 9}) {
    prolink::OtherBridges one{{"192.168.1.30", {1, {}}}};
    EXPECT_EQ(prolink::choose_auto_link_id(cur, one, own), 2);
    EXPECT_EQ(prolink::choose_auto_link_id(cur, {}, own), 1);
  }
}

TEST(LinkIdInUse, PinnedAutomaticAndCeiling) {
  EXPECT_EQ(prolink::link_id_in_use(3, 5), 3);
  EXPECT_EQ(prolink::link_id_in_use(12, 5), 8);
  EXPECT_EQ(prolink::link_id_in_use(0, 5), 5);
  EXPECT_EQ(prolink::link_id_in_use(0, 200), 8);
  EXPECT_EQ(prolink::link_id_in_use(0, 0), 1);
}

TEST_F(DiscoveryTest, YieldsToALowerBridgeWithTheSameLinkId) {
  feed(bridge_keepalive(1), "192.168.1.10", t0);
  EXPECT_EQ(in.auto_link_id->load(), 2);
  ASSERT_EQ(rec.logs.size(), 1u);
  EXPECT_EQ(rec.logs[0], "Quillmarden Link IDs in use: [1] \u2192 auto Link ID = 2");
  // A bridge is not a player: it is not registered.
  EXPECT_TRUE(in.state->read()->decks.empty());

  make("192.168.1.20");
  feed(bridge_keepalive(1), "192.168.1.30", t0);
  EXPECT_EQ(in.auto_link_id->load(), 1);
  EXPECT_TRUE(rec.logs.empty());
}

TEST_F(DiscoveryTest, ForgettingBridgesRechoosesSilently) {
  in.auto_link_id->store(3);
  d = std::make_unique<Discovery>(in, t0);
  feed(bridge_keepalive(3), "192.168.1.5", t0);
  feed(bridge_keepalive(4), "192.168.1.6", t0 + 1s);
  EXPECT_EQ(in.auto_link_id->load(), 1);
  rec.logs.clear();
  in.auto_link_id->store(9);  // forces a re-choice once the bridges are gone
  d->housekeeping(t0 + 4s);   // nothing forgotten: untouched
  EXPECT_EQ(in.auto_link_id->load(), 9);
  d->housekeeping(t0 + 6s + 1ms);  // both forgotten in one pass
  EXPECT_EQ(in.auto_link_id->load(), 1);
  EXPECT_TRUE(rec.logs.empty());
  EXPECT_TRUE(d->other_bridges().empty());
}

TEST_F(DiscoveryTest, PinnedConflictWarnsOncePerEpisode) {
  in.requested_link_id->store(3);
  feed(bridge_keepalive(3), "192.168.1.9", t0);
  feed(bridge_keepalive(3, {2, 0, 0, 1, 2, 3}), "192.168.1.11", t0);
  ASSERT_EQ(rec.warnings.size(), 1u);
  EXPECT_EQ(rec.warnings[0],
            "Link ID 3 is already in use by another Quillmarden (192.168.1.9). The bridge will still "
            "broadcast on 3, "
            "but it may be flagged as a conflict. Lowest free Link ID: 1.");
  for (int i = 1; i < 4; ++i) feed(bridge_keepalive(3), "192.168.1.9", t0 + std::chrono::seconds(i));
  EXPECT_EQ(rec.warnings.size(), 1u);
  // Forgotten, then back: a new episode.
  d->housekeeping(t0 + 10s);
  feed(bridge_keepalive(3, {2, 0, 0, 1, 2, 3}), "192.168.1.11", t0 + 11s);
  feed(bridge_keepalive(3), "192.168.1.9", t0 + 11s);
  ASSERT_EQ(rec.warnings.size(), 2u);
  EXPECT_EQ(rec.warnings[1].substr(0, 48), "Link ID 3 is already in use by another Quillmard");
  // Another pinned value that is in use warns at the next bridge keepalive.
  feed(bridge_keepalive(1, {2, 0, 0, 9, 9, 9}), "192.168.1.12", t0 + 12s);
  in.requested_link_id->store(1);
  feed(bridge_keepalive(3), "192.168.1.9", t0 + 12s);
  ASSERT_EQ(rec.warnings.size(), 3u);
  EXPECT_EQ(rec.warnings[2],
            "Link ID 1 is already in use by another Quillmarden (192.168.1.12). The bridge will still "
            "broadcast on 1, "
            "but it may be flagged as a conflict. Lowest free Link ID: 2.");
}

TEST_F(DiscoveryTest, Nxs2WarningDependsOnTheLinkIdInUse) {
  struct Case {
    std::uint8_t requested;
    std::optional<std::string> warning;
  };
  // The players are named, the NXS2 mixer beside them is not.
  const std::string text5 =
      "CDJ-2000NXS2 detected (10.0.0.11, 10.0.0.9). NXS2-generation players do not accept a Link ID above 4, "
      "so at "
      "Link ID 5 they will not report time or metadata. Set the Link ID to 4 or lower (CDJ-3000s accept "
      "1-8).";
  const Case cases[] = {{5, text5}, {4, std::nullopt}, {12, "Link ID 8"}};
  for (const auto& c : cases) {
    make("192.168.1.20");
    in.requested_link_id->store(c.requested);
    feed(keepalive("CDJ-2000NXS2", 2), "10.0.0.9", t0);
    feed(keepalive("XDJ-1000nxs2", 0), "10.0.0.11", t0);  // unregistered players count too
    feed(keepalive("DJM-900NXS2", 33), "10.0.0.16", t0);
    feed(keepalive("DJM-900nxs2", 0), "10.0.0.10", t0);
    d->housekeeping(t0 + 2s);
    d->housekeeping(t0 + 4s);
    if (!c.warning) {
      EXPECT_TRUE(rec.warnings.empty());
      continue;
    }
    ASSERT_EQ(rec.warnings.size(), 1u) << int(c.requested);
    EXPECT_NE(rec.warnings[0].find(*c.warning), std::string::npos) << rec.warnings[0];
    // The episode ends once the devices are forgotten; a new one warns again.
    d->housekeeping(t0 + 10s);
    feed(keepalive("CDJ-2000NXS2", 2), "10.0.0.9", t0 + 11s);
    d->housekeeping(t0 + 12s);
    EXPECT_EQ(rec.warnings.size(), 2u);
  }
}

TEST_F(DiscoveryTest, Nxs2MixersAloneGiveNoLinkIdNotice) {
  make("192.168.1.20");
  in.requested_link_id->store(5);
  feed(keepalive("CDJ-3000", 2), "10.0.0.9", t0);
  feed(keepalive("DJM-900NXS2", 33), "10.0.0.16", t0);
  d->housekeeping(t0 + 2s);
  EXPECT_TRUE(rec.warnings.empty());
}

TEST_F(DiscoveryTest, TablesKeyedBySenderStayBounded) {
  // Thousands of invented senders within the expiry time: players on one
  // number, NXS2 players on no number, other bridges.
  const auto sender = [](int kind, int i) { return fmt::format("10.{}.{}.{}", kind, i / 250, i % 250 + 1); };
  for (int i = 0; i < 3000; ++i) {
    feed(keepalive("CDJ-3000", 1), sender(1, i).c_str(), t0);
    feed(keepalive("CDJ-2000NXS2", 0), sender(2, i).c_str(), t0);
    feed(bridge_keepalive(2), sender(3, i).c_str(), t0);
  }
  EXPECT_EQ(in.devices_seen->load(), 255);
  EXPECT_EQ(d->other_bridges().size(), prolink::kMaxTrackedSenders);
  {
    auto st = in.state->read();
    EXPECT_LE(st->player_by_ip.size(), prolink::kMaxMappedAddresses);
    // The first sender keeps its number while it is on the link.
    EXPECT_EQ(st->pid_for_ip(sender(1, 0)), 1);
    EXPECT_EQ(st->decks.at(1).ip, sender(1, 0));
  }
  in.requested_link_id->store(5);
  d->housekeeping(t0 + 2s);
  ASSERT_EQ(rec.warnings.size(), 1u);
  std::size_t listed = 0;
  for (auto at = rec.warnings[0].find("10.2."); at != std::string::npos;
       at = rec.warnings[0].find("10.2.", at + 1))
    ++listed;
  EXPECT_EQ(listed, prolink::kMaxTrackedSenders);
  // Expired senders make room again.
  feed(bridge_keepalive(2), "192.168.9.9", t0 + 6s);
  EXPECT_EQ(d->other_bridges().size(), 1u);
}

TEST(ForgetStaleAddresses, KeepsEachDecksOwnAddressOnceTheMapOverflows) {
  prolink::ObserverState st;
  st.deck(1).ip = "10.0.0.1";
  st.deck(33).ip = "10.0.0.33";
  st.map_ip("10.0.0.1", 1);
  st.map_ip("10.0.0.33", 33);
  st.map_ip("10.0.0.2", 1);  // player 1's old address
  prolink::forget_stale_addresses(st);
  EXPECT_EQ(st.player_by_ip.size(), 3u);  // small maps are left alone
  for (std::size_t i = 0; i < prolink::kMaxMappedAddresses; ++i) st.map_ip(fmt::format("10.1.0.{}", i), 7);
  prolink::forget_stale_addresses(st);
  EXPECT_EQ(st.player_by_ip,
            (std::map<std::string, std::uint8_t, std::less<>>{{"10.0.0.1", 1}, {"10.0.0.33", 33}}));
}

TEST_F(DiscoveryTest, SurvivesEveryLengthAndByteValue) {
  std::vector<std::uint8_t> p = keepalive("CDJ-3000", 1, 54);
  for (std::size_t n = 0; n <= 54; ++n) {
    for (int b : {0x00, 0x01, 0x7f, 0xff}) {
      auto q = p;
      q.resize(n);
      for (std::size_t i = 11; i < q.size(); ++i) q[i] = static_cast<std::uint8_t>(b);
      feed(q, "10.0.0.77", t0);
    }
  }
  std::vector<std::uint8_t> big(1024, 0xff);
  std::copy(p.begin(), p.begin() + 11, big.begin());
  feed(big, "10.0.0.78", t0);
  SUCCEED();
}

}  // namespace
