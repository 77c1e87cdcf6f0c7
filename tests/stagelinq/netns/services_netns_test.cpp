// The observer's own service clients against simulated players' StateMap and
// BeatInfo services in a peer namespace: what the bridge subscribes, how a
// player's values reach decks 2p-1 and 2p, and how scripted faults end.

#include "observer_fixture.h"
#include "stagelinq-sim/sl_statemap.h"

namespace {

using namespace std::chrono_literals;
using slsim::PlayerState;
using slsim::track_path;
using stagelinq_netns::ObserverNetns;

class ServicesNetns : public ObserverNetns {
 protected:
  // A device at `ip` whose StateMap serves `state`; no other service is served.
  slsim::Device& statemap_device(const std::string& ip, std::uint8_t seed, std::shared_ptr<PlayerState> state,
                                 slsim::StateMapOptions options = {}) {
    auto profile = slsim::DeviceProfile::player(ip, seed);
    profile.services = {{"StateMap", 0}};
    profile.handlers["StateMap"] = slsim::statemap_service(std::move(state), options);
    auto& d = device(profile);
    d.start_announcing(100ms);
    return d;
  }

  static const prolink::DeckState* deck(const prolink::ObserverState& st, std::uint8_t n) {
    const auto it = st.decks.find(n);
    return it == st.decks.end() ? nullptr : &it->second;
  }
};

TEST_F(ServicesNetns, TheBridgeSubscribesInOrderAndPlayerTwoGetsDecksThreeAndFour) {
  start(fast(), true);
  auto state = std::make_shared<PlayerState>(2);
  state->set(track_path(1, "SongName"), slsim::json_text("Alpha"));
  state->set(track_path(2, "SongName"), slsim::json_text("Beta"));
  state->set(track_path(1, "CurrentBPM"), slsim::json_number(128));
  state->set(slsim::deck_path(1, "Play"), slsim::json_bool(true));
  statemap_device("169.254.0.2", 0x10, state);

  ASSERT_TRUE(wait_state([](const prolink::ObserverState& st) {
    const auto* d3 = deck(st, 3);
    const auto* d4 = deck(st, 4);
    return d3 && d4 && d3->playing && d4->title == "Beta";
  }));
  const auto seen = state->connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].announced);
  EXPECT_NE(seen[0].announced_port, 0u);
  EXPECT_EQ(seen[0].bad_subscriptions, 0u);
  EXPECT_EQ(seen[0].subscriptions, slsim::expected_subscriptions());
  {
    auto st = observer->state()->read();
    const auto* d3 = deck(*st, 3);
    EXPECT_EQ(d3->title, "Alpha");
    EXPECT_EQ(d3->bpm, 128.0);
    EXPECT_EQ(d3->name, "sc5000m");
    EXPECT_EQ(d3->ip, "169.254.0.2");
    EXPECT_EQ(st->player_by_ip.at("169.254.0.2"), 3u);
    EXPECT_FALSE(st->decks.contains(1));
  }
  ASSERT_TRUE(wait_count(rec.connected, 2));
  EXPECT_EQ(rec.connected, (std::vector<std::string>{"169.254.0.2 3 sc5000m", "169.254.0.2 4 sc5000m"}));

  // A value set while the device runs reaches the deck.
  state->set(track_path(2, "ArtistName"), slsim::json_text("Somebody"));
  EXPECT_TRUE(wait_state([](const prolink::ObserverState& st) {
    const auto* d4 = deck(st, 4);
    return d4 && d4->artist == "Somebody";
  }));
}

}  // namespace
