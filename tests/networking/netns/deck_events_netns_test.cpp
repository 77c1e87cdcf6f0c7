// What the QTN is told between a show's events and the recovery: a player that
// goes away, a QTN that asks for everything meanwhile, a track change whose
// metadata is slow or never comes. The bridge-harness process and a fake QTN in
// the test's namespace, simulated players in a peer namespace.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "bridge_netns_support.h"
#include "harness_process.h"
#include "sim-players/sim_responder.h"

namespace {

using namespace bridge_netns;

class DeckEvents : public BridgeNetns {
 public:
  void SetUp() override {
    BridgeNetns::SetUp();
    if (IsSkipped()) return;
    qtn = fake_qtn::FakeQtn::start().value();
  }
  void TearDown() override {
    position_pumps.clear();  // the pumps use the devices
    responders.clear();
    if (harness_process) {
      EXPECT_EQ(harness_process->stop(), 0) << "the harness exits 0 on SIGTERM";
    }
    harness_process.reset();
    BridgeNetns::TearDown();
  }

  HarnessProcess& run(std::chrono::milliseconds device_loss) {
    harness_process = std::make_unique<HarnessProcess>(std::vector<std::string>{
        "--interface", kBridgeIp, "--qtn-ip", "127.0.0.1", "--qtn-port", std::to_string(qtn->port()),
        "--device-loss-ms", std::to_string(device_loss.count())});
    EXPECT_TRUE(harness_process->wait_err("Bridge started", 1, 5s));
    return *harness_process;
  }

  // A QTN discovery as a QTN announces itself: type 9 to the bridge's port 7000.
  static void send_discovery() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    ::inet_pton(AF_INET, kBridgeIp, &to.sin_addr);
    const std::uint8_t discovery[] = {9};
    ::sendto(fd, discovery, sizeof discovery, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
  }

  static bool of_deck(const fake_qtn::Datagram& d, std::uint8_t type, std::uint64_t deck) {
    return d.type == type && d.field("Deck") && d.field("Deck")->as_uint() == deck;
  }
  std::vector<fake_qtn::Datagram> of(std::uint8_t type, std::uint64_t deck) const {
    std::vector<fake_qtn::Datagram> out;
    for (auto& d : qtn->datagrams())
      if (of_deck(d, type, deck)) out.push_back(d);
    return out;
  }
  static std::uint64_t state(const fake_qtn::Datagram& d) { return d.field("State")->as_uint().value_or(99); }
  static double num(const fake_qtn::Datagram& d, const char* key) {
    return d.field(key)->as_double().value_or(NAN);
  }
  static bool playing(const fake_qtn::Datagram& d) {
    const auto s = state(d);
    return s == 3 || s == 4 || s == 7;
  }

  std::unique_ptr<fake_qtn::FakeQtn> qtn;
  std::unique_ptr<HarnessProcess> harness_process;
  std::vector<std::unique_ptr<sim::Responder>> responders;
};

// A player playing a track is switched off. Whether the bridge declares it
// lost soon, or only after the QTN has asked for everything, the last word
// the QTN gets for its deck is "not playing", and a re-push says the same
// without the title the player held. A short gap before that changes nothing.
TEST_F(DeckEvents, APlayerSwitchedOffIsLeftNotPlayingAndARepushSaysSo) {
  struct Case {
    const char* what;
    std::chrono::milliseconds device_loss;
    bool lost_before_repush;
  };
  const Case cases[] = {{"lost at once", 1000ms, true}, {"silent, not yet lost", 60s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& h = run(c.device_loss);
    auto& p2 = device("169.254.0.2", "CDJ-2000NXS2", 2);
    sim::StatusFields s;
    s.number = 2;
    s.size = 584;
    s.lkdc_title = u"Gone Song";
    s.play_state = 3;
    s.bpm_x100 = 12800;
    s.track_id = 77;
    s.track_source_player = 2;
    s.track_slot = 3;
    s.track_type = 1;
    auto& status = pump(p2, s);
    auto& position = position_pump(p2, 60000);
    ASSERT_TRUE(qtn->wait_until(
        [&](const auto& all) {
          return std::count_if(all.begin(), all.end(), [](auto& d) { return of_deck(d, 1, 2); }) >= 20 &&
                 std::any_of(all.begin(), all.end(), [](auto& d) { return of_deck(d, 2, 2); });
        },
        10s));

    if (!c.lost_before_repush) {
      // Two seconds of silence: the extrapolation covers it, the deck plays on.
      const auto from = of(1, 2).size();
      status.pause(true);
      position.pause(true);
      std::this_thread::sleep_for(2s);
      status.pause(false);
      position.pause(false);
      const auto n = of(1, 2).size();
      ASSERT_TRUE(qtn->wait_until(
          [&](const auto& all) {
            return static_cast<std::size_t>(std::count_if(
                       all.begin(), all.end(), [](auto& d) { return of_deck(d, 1, 2); })) >= n + 20;
          },
          5s));
      const auto decks = of(1, 2);
      EXPECT_TRUE(std::all_of(decks.begin() + static_cast<std::ptrdiff_t>(from), decks.end(), playing))
          << "the gap showed";
    }

    status.pause(true);
    position.pause(true);
    p2.stop_keepalives();
    const std::size_t before = of(1, 2).size();
    if (c.lost_before_repush) {
      ASSERT_TRUE(h.wait_err("Device disconnected: player=2 ip=169.254.0.2", 1, 10s));
    }
    ASSERT_TRUE(bridge_support::eventually(
        [&] {
          const auto decks = of(1, 2);
          return !decks.empty() && !playing(decks.back());
        },
        10s))
        << "the QTN still holds the deck playing";
    std::this_thread::sleep_for(300ms);
    const auto decks = of(1, 2);
    const auto first_stop = std::find_if(decks.begin() + static_cast<std::ptrdiff_t>(before), decks.end(),
                                         [](auto& d) { return !playing(d); });
    EXPECT_TRUE(std::none_of(first_stop, decks.end(), playing)) << "\"playing\" again after it stopped";
    EXPECT_EQ(state(decks.back()), 0u);

    qtn->clear();
    send_discovery();
    ASSERT_TRUE(qtn->wait_until(
        [&](const auto& all) {
          return std::any_of(all.begin(), all.end(), [](auto& d) { return of_deck(d, 1, 2); });
        },
        5s))
        << h.err_count("QTN discovery from") << " discoveries logged";
    std::this_thread::sleep_for(300ms);
    for (const auto& d : of(1, 2)) EXPECT_EQ(state(d), 0u) << "re-push";
    EXPECT_TRUE(of(2, 2).empty()) << "the re-push sent the deck's old title";

    pumps.clear();
    position_pumps.clear();
    devices.clear();
    EXPECT_EQ(harness_process->stop(), 0);
    harness_process.reset();
    qtn->clear();
  }
}

// A deck that loads a track whose metadata never comes, then its first track
// again, then nothing: under the new track (or none) the QTN never holds the
// old track's title or length, and an emptied deck reads position 0.
TEST_F(DeckEvents, ATrackChangeTakesTheOldTitleAndLengthAway) {
  run(60s);
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::TrackAssets known;
  known.track_id = 41;
  known.title = u"Old Song";
  known.artist = u"Old Band";
  known.seconds = 332;
  responders.push_back(std::make_unique<sim::Responder>(p1, std::vector<sim::TrackAssets>{known}));
  sim::StatusFields s;
  s.number = 1;
  s.play_state = 3;
  s.bpm_x100 = 12800;
  s.track_id = 41;
  s.track_source_player = 1;
  s.track_slot = 3;
  s.track_type = 1;
  auto& status = pump(p1, s);
  auto& position = position_pump(p1, 60000);

  const auto titled_old = [&] {
    const auto metas = of(2, 1);
    return !metas.empty() && metas.back().field("Title")->as_text() == "Old Song";
  };
  // From `from` on: a position that came before the first status report
  // makes an early packet with BPM 0 that belongs to no track change.
  std::size_t from = 0;
  const auto with_bpm = [&](double bpm) {
    std::vector<fake_qtn::Datagram> out;
    const auto decks = of(1, 1);
    for (std::size_t i = from; i < decks.size(); ++i)
      if (std::abs(num(decks[i], "BPM") - bpm) < 1e-6) out.push_back(decks[i]);
    return out;
  };
  const auto load_known = [&] {
    status.update([](sim::StatusFields& f) {
      f.track_id = 41;
      f.play_state = 3;
      f.bpm_x100 = 12800;
    });
    position.pause(false);
    ASSERT_TRUE(bridge_support::eventually(
        [&] {
          const auto d = with_bpm(128);
          return titled_old() && !d.empty() && num(d.back(), "Length") == 332.0;
        },
        10s));
  };
  load_known();

  // A track whose metadata never comes, told apart by its tempo.
  status.update([](sim::StatusFields& f) {
    f.track_id = 42;
    f.bpm_x100 = 12000;
  });
  const auto with_length = [](const std::vector<fake_qtn::Datagram>& decks) {
    return std::count_if(decks.begin(), decks.end(), [](auto& d) { return num(d, "Length") != 0.0; });
  };
  const auto with_position = [](const std::vector<fake_qtn::Datagram>& decks) {
    return std::count_if(decks.begin(), decks.end(), [](auto& d) { return num(d, "Position") != 0.0; });
  };
  ASSERT_TRUE(bridge_support::eventually([&] { return with_bpm(120).size() >= 30; }, 10s));
  EXPECT_EQ(with_length(with_bpm(120)), 0) << "packets with the old track's length";
  ASSERT_FALSE(of(2, 1).empty());
  EXPECT_EQ(of(2, 1).back().field("Title")->as_text(), "") << "the old track's title";
  EXPECT_EQ(of(2, 1).back().field("Artist")->as_text(), "");

  load_known();

  // Emptied: no track, no tempo, no playhead packets.
  position.pause(true);
  std::this_thread::sleep_for(100ms);
  from = of(1, 1).size();
  status.update([](sim::StatusFields& f) {
    f.track_id = 0;
    f.track_source_player = f.track_slot = f.track_type = 0;
    f.play_state = 0;
    f.bpm_x100 = 0;
  });
  ASSERT_TRUE(bridge_support::eventually([&] { return with_bpm(0).size() >= 10; }, 10s));
  EXPECT_EQ(with_length(with_bpm(0)), 0) << "packets with the old track's length";
  EXPECT_EQ(with_position(with_bpm(0)), 0) << "packets with the old track's playhead";
  EXPECT_EQ(of(2, 1).back().field("Title")->as_text(), "") << "the old track's title";
}

}  // namespace
