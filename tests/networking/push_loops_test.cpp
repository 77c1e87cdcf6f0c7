// The deck push loops: packet fields, and whole cycles against a fake QTN.

#include "networking/push_loops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "bridge_support.h"
#include "networking/discovery.h"
#include "prolink/deck_verdict.h"
#include "prolink/mixer_packet.h"
#include "prolink/on_air.h"
#include "rt/runtime.h"
#include "support/wait.h"

namespace {

using namespace networking;
using namespace bridge_support;

MixerBlock mixer_with(bool present) {
  MixerBlock m;
  m.present = present;
  for (std::size_t i = 0; i < 6; ++i) m.channels[i] = {0.1 * (i + 1), 0.2, 0.4, 0.6 + 0.05 * i};
  m.crossfader = 0.3;
  return m;
}

struct EqCase {
  const char* what;
  bool mixer_present;
  MixerRoutingRow row0;
  std::uint8_t player;
  std::optional<std::size_t> channel;  // whose record the EQ comes from
};

class DeckPacketEq : public ::testing::TestWithParam<EqCase> {};

TEST_P(DeckPacketEq, ComesFromTheRoutedChannelWhileAMixerIsPresent) {
  const auto& c = GetParam();
  auto routing = std::make_shared<MixerRoutingTable>();
  routing->set_row(0, c.row0);
  routing->set_row(1, {6, 0, 0, 0, 0, 0, 0});  // the second window never matters
  prolink::DeckState d;
  d.player = c.player;
  const auto mixer = mixer_with(c.mixer_present);
  const auto p =
      build_deck_packet(d.player, d, prolink::Told{}, mixer, routing.get(), BarCount::FromBarStart);
  if (c.channel) {
    const auto& rec = mixer.channels[*c.channel];
    EXPECT_EQ(p.eq_high, static_cast<float>(rec.eq_high)) << c.what;
    EXPECT_EQ(p.eq_mid, static_cast<float>(rec.eq_mid)) << c.what;
    EXPECT_EQ(p.eq_low, static_cast<float>(rec.eq_low)) << c.what;
  } else {
    EXPECT_EQ(p.eq_high, 0.f) << c.what;
    EXPECT_EQ(p.eq_mid, 0.f) << c.what;
    EXPECT_EQ(p.eq_low, 0.f) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routing, DeckPacketEq,
    ::testing::Values(EqCase{"identity", true, {6, 1, 2, 3, 4, 5, 6}, 3, 2},
                      EqCase{"no mixer yet", false, {6, 1, 2, 3, 4, 5, 6}, 3, std::nullopt},
                      EqCase{"two channels, lower wins", true, {6, 0, 4, 0, 4, 0, 0}, 4, 1},
                      EqCase{"count 2 hides channel 3", true, {2, 1, 2, 3, 4, 5, 6}, 3, std::nullopt},
                      EqCase{"unrouted player", true, {6, 1, 2, 3, 4, 5, 6}, 9, std::nullopt}));

TEST(DeckPacket, FieldsFollowTheDeckCopy) {
  struct Case {
    double position_ms;
    std::uint32_t length_ms;
    double pitch_percent;
    double normalized;
  };
  const Case cases[] = {{30000, 120000, 6, 0.25}, {130000, 120000, -8, 1.0}, {5000, 0, 0, 0.0}};
  for (const auto& c : cases) {
    prolink::DeckState d;
    d.player = 2;
    d.track_length_ms = c.length_ms;
    d.pitch_percent = c.pitch_percent;
    d.effective_bpm = 127.5;
    d.beat_number = 10;
    d.beat_in_bar = 3;
    d.play_state = 3;
    const prolink::Told told{prolink::DeckVerdict::Current, c.position_ms, true, 3};
    const auto p = build_deck_packet(d.player, d, told, MixerBlock{}, nullptr, BarCount::FromBarStart);
    EXPECT_DOUBLE_EQ(p.position, c.position_ms / 1000);
    EXPECT_DOUBLE_EQ(p.length, c.length_ms / 1000.0);
    EXPECT_DOUBLE_EQ(p.normalized_position, c.normalized);
    EXPECT_DOUBLE_EQ(p.pitch, c.pitch_percent / 100 + 1);
    EXPECT_DOUBLE_EQ(p.position2, 2.5);
    EXPECT_DOUBLE_EQ(p.bpm, 127.5);
    EXPECT_EQ(p.deck, 2);
    EXPECT_EQ(p.beat, 3);
    EXPECT_EQ(p.state, 3);
  }
}

TEST(ControlPacket, CarriesTheUpfadersOfPlayersOneToFour) {
  auto routing = std::make_shared<MixerRoutingTable>();
  routing->set_row(0, {3, 2, 1, 4, 3, 5, 6});  // player 3 only on channel 4, beyond the count
  const auto m = mixer_with(true);
  const auto p = build_control_packet(m, routing);
  EXPECT_DOUBLE_EQ(p.upfader_a, m.channels[1].fader);
  EXPECT_DOUBLE_EQ(p.upfader_b, m.channels[0].fader);
  EXPECT_DOUBLE_EQ(p.upfader_c, 0.0);
  EXPECT_DOUBLE_EQ(p.upfader_d, m.channels[2].fader);
  EXPECT_DOUBLE_EQ(p.crossfader, 0.3);
  EXPECT_EQ(p.active, 0);
  EXPECT_EQ(p.app_state, "");
}

class PushLoop : public ::testing::Test {
 protected:
  void start(bool statemap, std::shared_ptr<const rt::Clock> wake = nullptr) {
    PushLoopOptions options{2ms, clock};
    options.wake_clock = std::move(wake);
    options.thread = runtime.push_threads();  // as the bridge runs them
    task = statemap ? rt::spawn(runtime.push_executor(), "ui_send_loop_statemap",
                                ui_send_loop_statemap(observer->state, sender, routing, options))
                    : rt::spawn(runtime.push_executor(), "ui_send_loop",
                                ui_send_loop(observer, sender, routing, options));
  }
  ~PushLoop() override {
    task.abort();
    task.wait_for(test_support::patient(2s));
  }
  template <typename F>
  // Changes the model as the observers' writers would: a deck seen for the
  // first time gets its device's address, and its device is noted (a
  // measured position tells that it sends positions).
  void edit(F f) {
    auto s = observer->state->write();
    f(*s);
    for (auto& [n, d] : s->decks) {
      if (addressed_.insert(n).second && d.ip.empty()) d.ip = "10.0.0." + std::to_string(n);
      if (d.playhead.at) {
        prolink::note_position(*s, d, d.playhead.position_ms, *d.playhead.at, clock->now());
      } else {
        prolink::note_device(*s, d, clock->now());
      }
      // A status report dates its device's record as it dates the deck's
      // stream; a device without one (StageLinQ's StateMap sends only what
      // changes) announces itself on the link throughout.
      if (auto* device = prolink::device_of(*s, d)) {
        if (d.status.at) {
          device->heard(*d.status.at);
        } else {
          device->announced_at = clock->now();
        }
      }
    }
  }
  std::set<std::uint8_t> addressed_;
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& d : qtn->of_type(4)) {
      std::string e = *d.field("Event")->as_text() + " " + std::to_string(*d.field("Deck")->as_uint());
      for (const auto& v : d.field("Values")->array) e += " " + std::to_string(v.number);
      out.push_back(e);
    }
    return out;
  }

  static std::size_t count_deck(std::uint64_t deck, const std::vector<fake_qtn::Datagram>& all) {
    std::size_t n = 0;
    for (const auto& d : all) n += d.type == 1 && d.field("Deck") && d.field("Deck")->as_uint() == deck;
    return n;
  }

  rt::Runtime runtime{2};
  std::unique_ptr<fake_qtn::FakeQtn> qtn = fake_qtn::FakeQtn::start().value();
  std::shared_ptr<qtn::QtnSender> sender =
      qtn::QtnSender::new_with_multicast("127.0.0.1", qtn->port(), false).value();
  std::shared_ptr<prolink::Observer> observer = prolink::Observer::create("127.0.0.1").value();
  SharedMixerRouting routing = std::make_shared<MixerRoutingTable>();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Task task;
};

TEST_F(PushLoop, SendsPlayingDecksLoopEventsAndTheControlPacket) {
  edit([&](prolink::ObserverState& s) {
    auto& a = s.deck(1);
    a.playing = true;
    a.playhead.at = clock->now();
    a.beat_number = 8;
    a.beat_in_bar = 1;
    a.looping = true;
    a.loop_range = std::make_pair(1000.4, 5000.6);
    s.deck(2);  // stopped: tracked, not sent
  });
  start(false);
  ASSERT_TRUE(qtn->wait_for(4, 1, 2s));
  ASSERT_TRUE(qtn->wait_for(1, 3, 2s));
  EXPECT_EQ(qtn->count(0), 0u) << "no mixer yet";
  for (const auto& d : qtn->of_type(1)) {
    EXPECT_EQ(d.field("Deck")->as_uint(), 1u);
    EXPECT_DOUBLE_EQ(*d.field("Position2")->as_double(), 2.0) << "the push loops' bar count";
  }
  // The event leads its cycle's datagrams.
  EXPECT_EQ(qtn->datagrams().at(0).type, 4);
  EXPECT_EQ(qtn->of_type(4).at(0).field("Values")->array.at(1).number,
            static_cast<double>(5001.0f / 1000.0f));

  edit([&](prolink::ObserverState& s) {
    prolink::apply_djm_status(s, prolink::DjmStatus{}, "10.0.0.9", clock->now());
    s.decks.erase(1);  // vanishes while looping
  });
  ASSERT_TRUE(qtn->wait_for(4, 2, 2s));
  ASSERT_TRUE(qtn->wait_for(0, 3, 2s)) << "one control packet per cycle while a mixer is present";
  EXPECT_EQ(events(), (std::vector<std::string>{"loop_enter 1 1.000000 5.001000", "loop_exit 1"}));
}

// A player switched off mid-loop: its deck plays no loop once the bridge
// tells it lost, or unheard, though its record still says looping.
TEST_F(PushLoop, APlayerLostOrUnheardMidLoopGetsItsLoopExit) {
  const struct {
    const char* what;
    void (*goes)(prolink::ObserverState&, rt::ManualClock&);
  } cases[] = {
      {"lost",
       [](prolink::ObserverState& s, rt::ManualClock&) {
         auto& a = s.deck(1);  // what the discovery loop does to a lost player's deck
         a.ip.clear();
         a.playing = false;
         a.play_state = 0;
       }},
      {"unheard", [](prolink::ObserverState&, rt::ManualClock& c) { c.advance(5s); }},
  };
  for (const auto& c : cases) {
    task.abort();
    task.wait_for(test_support::patient(2s));
    qtn->clear();
    edit([&](prolink::ObserverState& s) {
      s.decks.erase(1);
      addressed_.erase(1);
      auto& a = s.deck(1);
      a.playing = true;
      a.play_state = 4;
      a.playhead.at = clock->now();
      a.status.heard(clock->now());
      a.looping = true;
      a.loop_range = std::make_pair(1000.0, 2000.0);
    });
    start(false);
    ASSERT_TRUE(qtn->wait_for(4, 1, 2s)) << c.what;
    edit([&](prolink::ObserverState& s) { c.goes(s, *clock); });
    ASSERT_TRUE(qtn->wait_for(4, 2, 2s)) << c.what << ": " << ::testing::PrintToString(events());
    std::this_thread::sleep_for(30ms);  // many more cycles
    EXPECT_EQ(events(), (std::vector<std::string>{"loop_enter 1 1.000000 2.000000", "loop_exit 1"}))
        << c.what;
  }
}

// A player whose status reports stop: a gap the extrapolation covers goes on
// as playing; beyond it the deck gets one packet that says it no longer
// plays, and nothing after, in both modes of the loop. A deck that comes back
// plays again.
TEST_F(PushLoop, ADeckUnheardBeyondTheExtrapolationGetsOneNotPlayingPacket) {
  for (const bool statemap : {false, true}) {
    task.abort();
    task.wait_for(test_support::patient(2s));
    qtn->clear();
    edit([&](prolink::ObserverState& s) {
      auto& a = s.deck(2);
      a.playing = true;
      a.play_state = 3;
      a.playhead.position_ms = 10000;
      a.playhead.at = a.status.heard(clock->now());
    });
    start(statemap);
    const auto states = [&] {
      std::vector<std::uint64_t> out;
      for (const auto& d : qtn->of_type(1)) out.push_back(*d.field("State")->as_uint());
      return out;
    };
    clock->advance(3s);  // a short cable pull
    ASSERT_TRUE(qtn->wait_for(1, 5, 2s));
    clock->advance(1001ms);
    ASSERT_TRUE(bridge_support::eventually([&] {
      const auto s = states();
      return !s.empty() && s.back() == 0;
    })) << "statemap "
        << statemap;
    const std::size_t sent = qtn->count(1);
    std::this_thread::sleep_for(30ms);  // many more cycles
    EXPECT_EQ(qtn->count(1), sent) << "one packet, then quiet";
    const auto all = states();
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 1) << "statemap " << statemap;
    EXPECT_EQ(std::count(all.begin(), all.end(), 3u), static_cast<long>(all.size()) - 1);
    const auto last = qtn->of_type(1).back();
    EXPECT_DOUBLE_EQ(*last.field("Position")->as_double(), 14.0) << "where the extrapolation stopped";

    edit([&](prolink::ObserverState& s) { s.deck(2).playhead.at = s.deck(2).status.heard(clock->now()); });
    ASSERT_TRUE(bridge_support::eventually([&] { return states().back() == 3; })) << "heard again";
  }
}

// The deck of a lost player, playing or not when it went: one packet that
// says it no longer plays, after every packet that said it did, then quiet.
TEST_F(PushLoop, ALostPlayersDeckGetsOneNotPlayingPacket) {
  struct Case {
    const char* what;
    bool playing;
    std::uint8_t play_state;
  };
  const Case cases[] = {{"playing", true, 3}, {"paused", false, 5}};
  for (const auto& c : cases) {
    task.abort();
    task.wait_for(test_support::patient(2s));
    qtn->clear();
    edit([&](prolink::ObserverState& s) {
      auto& a = s.deck(2);
      a.ip = "10.0.0.2";
      a.playing = c.playing;
      a.play_state = c.play_state;
      a.status.heard(clock->now());
      // A control packet marks every cycle.
      prolink::apply_djm_status(s, prolink::DjmStatus{}, "10.0.0.9", clock->now());
    });
    start(false);
    ASSERT_TRUE(qtn->wait_for(0, 2, 2s)) << c.what << ": a whole cycle has seen the deck";
    edit([](prolink::ObserverState& s) {  // what the discovery loop does to a lost player's deck
      auto& a = s.deck(2);
      a.ip.clear();
      a.playing = false;
      a.play_state = 0;
    });
    ASSERT_TRUE(bridge_support::eventually([&] {
      const auto p = qtn->of_type(1);
      return !p.empty() && *p.back().field("State")->as_uint() == 0;
    })) << c.what;
    const std::size_t sent = qtn->count(1);
    std::this_thread::sleep_for(30ms);  // many more cycles
    EXPECT_EQ(qtn->count(1), sent) << c.what << ": one packet, then quiet";
    std::size_t stops = 0;
    for (const auto& p : qtn->of_type(1)) stops += *p.field("State")->as_uint() == 0;
    EXPECT_EQ(stops, 1u) << c.what;
  }
}

// A deck that leaves the model while playing (a StageLinQ device whose
// connection ended): its last packet once more, not playing, then quiet.
TEST_F(PushLoop, ADeckThatLeavesWhilePlayingGetsOneNotPlayingPacket) {
  for (const bool statemap : {false, true}) {
    task.abort();
    task.wait_for(test_support::patient(2s));
    qtn->clear();
    edit([&](prolink::ObserverState& s) {
      auto& a = s.deck(3);
      a.playing = true;
      a.play_state = 122;
      a.playhead.position_ms = 5000;
      a.playhead.at = clock->now();
    });
    start(statemap);
    ASSERT_TRUE(qtn->wait_for(1, 3, 2s)) << "statemap " << statemap;
    edit([](prolink::ObserverState& s) { s.decks.erase(3); });
    ASSERT_TRUE(bridge_support::eventually([&] {
      const auto p = qtn->of_type(1);
      return !p.empty() && *p.back().field("State")->as_uint() == 0;
    })) << "statemap "
        << statemap;
    const std::size_t sent = qtn->count(1);
    std::this_thread::sleep_for(30ms);  // many more cycles
    EXPECT_EQ(qtn->count(1), sent) << "statemap " << statemap << ": one packet, then quiet";
    const auto last = qtn->of_type(1).back();
    EXPECT_EQ(last.field("Deck")->as_uint(), 3u);
    EXPECT_DOUBLE_EQ(*last.field("Position")->as_double(), 5.0);
  }
}

TEST_F(PushLoop, StageLinqLoopSendsNoEvents) {
  edit([&](prolink::ObserverState& s) {
    auto& a = s.deck(3);
    a.playing = true;
    a.playhead.at = clock->now();
    a.looping = true;
    a.loop_range = std::make_pair(0.0, 1000.0);
  });
  start(true);
  ASSERT_TRUE(qtn->wait_for(1, 5, 2s));
  EXPECT_EQ(qtn->count(4), 0u);
}

// A deck the players call playing reaches the QTN only with a playhead the
// bridge was told: before its first position it sends nothing, in both modes.
class PushLoopPosition : public PushLoop, public ::testing::WithParamInterface<bool> {};

TEST_P(PushLoopPosition, APlayingDeckWaitsForItsFirstPosition) {
  edit([&](prolink::ObserverState& s) {
    s.deck(1).playing = true;
    s.deck(1).play_state = 3;
    auto& b = s.deck(2);
    b.playing = true;
    b.playhead.position_ms = 2000;
    b.playhead.at = clock->now();
  });
  start(GetParam());
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(2, all) >= 5; }, 2s));
  EXPECT_EQ(count_deck(1, qtn->datagrams()), 0u) << "no position yet, so no packet";

  edit([&](prolink::ObserverState& s) {
    s.deck(1).playhead.position_ms = 7000;
    s.deck(1).playhead.at = clock->now();
  });
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 1; }, 2s));
  for (const auto& d : qtn->of_type(1))
    if (d.field("Deck")->as_uint() == 1u) {
      EXPECT_DOUBLE_EQ(*d.field("Position")->as_double(), 7.0);
    }
}

// A gap between cycles far beyond the period (the process stopped, the
// machine asleep): positions heard before it are not sent as current; a deck
// goes out again with the first position heard after it.
TEST_P(PushLoopPosition, AfterAPausePositionsHeardBeforeItAreHeldBack) {
  auto wake = std::make_shared<rt::ManualClock>();
  edit([&](prolink::ObserverState& s) {
    auto& a = s.deck(1);
    a.playing = true;
    a.playhead.position_ms = 5000;
    a.playhead.at = clock->now();
  });
  start(GetParam(), wake);
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 3; }, 2s));

  clock->advance(1ms);
  wake->advance(60s);
  clock->advance(1ms);
  edit([&](prolink::ObserverState& s) {
    auto& b = s.deck(2);
    b.playing = true;
    b.playhead.position_ms = 1000;
    b.playhead.at = clock->now();
  });
  // From the cycle after deck 2's first one, every cycle has seen the gap.
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(2, all) >= 6; }, 2s));
  const auto all = qtn->datagrams();
  std::size_t second = 0, seen = 0;
  for (std::size_t i = 0; i < all.size() && seen < 2; ++i)
    if (count_deck(2, {all[i]}) == 1 && ++seen == 2) second = i;
  for (std::size_t i = second; i < all.size(); ++i)
    EXPECT_EQ(count_deck(1, {all[i]}), 0u) << "a position from before the pause, at " << i;

  edit([&](prolink::ObserverState& s) {
    s.deck(1).playhead.position_ms = 65000;
    s.deck(1).playhead.at = clock->now();
  });
  ASSERT_TRUE(qtn->wait_until([&](const auto& now) { return count_deck(1, now) > count_deck(1, all); }, 2s));
  const auto after = qtn->datagrams();
  for (std::size_t i = all.size(); i < after.size(); ++i)
    if (count_deck(1, {after[i]}) == 1) {
      EXPECT_DOUBLE_EQ(*after[i].field("Position")->as_double(), 65.0);
    }
}

// A player that gives no positions at all (older models, a beat port that
// could not be bound, a StageLinQ device without BeatInfo): once it has been
// seen for a second without one, its playing deck streams with its state and
// the playhead the model holds. A player that has given positions waits for
// the next one after its track changed, however long.
TEST_P(PushLoopPosition, APlayerThatGivesNoPositionsStreamsOnceItHadTimeToGiveOne) {
  const bool statemap = GetParam();
  const auto heard = [&](prolink::DeckState& d) {
    if (!statemap) d.status.heard(clock->now());
  };
  edit([&](prolink::ObserverState& s) {
    auto& a = s.deck(1);
    a.playing = true;
    a.play_state = 3;
    a.bpm = a.effective_bpm = 128;
    a.beat_number = 9;
    a.beat_in_bar = 1;
    a.track_length_ms = 300000;
    heard(a);
    auto& b = s.deck(2);
    b.playing = true;
    b.play_state = 3;
    b.playhead.position_ms = 2000;
    b.playhead.at = clock->now();
    heard(b);
  });
  start(statemap);
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(2, all) >= 5; }, 2s));
  EXPECT_EQ(count_deck(1, qtn->datagrams()), 0u) << "it may yet give one";

  edit([&](prolink::ObserverState& s) {  // deck 2 loads another track: its position is not known yet
    s.deck(2).playhead.position_ms = 0;
    s.deck(2).playhead.at.reset();
    clock->advance(1s);
    heard(s.deck(1));
    heard(s.deck(2));
  });
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 5; }, 2s));
  auto all = qtn->datagrams();
  bool first_seen = false;
  for (const auto& d : all) {
    if (count_deck(1, {d}) == 1) {
      first_seen = true;
      EXPECT_EQ(d.field("State")->as_uint(), 3u);
      EXPECT_DOUBLE_EQ(*d.field("BPM")->as_double(), 128.0);
      EXPECT_DOUBLE_EQ(*d.field("Position")->as_double(), 0.0) << "no source of a playhead";
      EXPECT_EQ(d.field("Beat")->as_uint(), 1u);
    }
    if (first_seen) {
      EXPECT_EQ(count_deck(2, {d}), 0u) << "deck 2 plays at a position nobody gave";
    }
  }

  edit([&](prolink::ObserverState& s) {
    s.deck(2).playhead.position_ms = 9000;
    s.deck(2).playhead.at = clock->now();
  });
  ASSERT_TRUE(qtn->wait_until([&](const auto& now) { return count_deck(2, now) > count_deck(2, all); }, 2s));
  const auto after = qtn->datagrams();
  for (std::size_t i = all.size(); i < after.size(); ++i)
    if (count_deck(2, {after[i]}) == 1) {
      EXPECT_DOUBLE_EQ(*after[i].field("Position")->as_double(), 9.0);
    }
}

// The bridge's own pause (a SIGSTOP: both clocks jump) is no player's or
// mixer's silence: no deck is reported stopped for it, no fader closed. A
// deck goes out again once heard since; one whose player stays silent since
// gets its one not-playing packet when that silence is beyond the
// extrapolation.
TEST_P(PushLoopPosition, AfterAPauseOfTheBridgeNoDeckIsStoppedForItsOwnSilence) {
  const bool statemap = GetParam();
  const auto heard = [&](prolink::DeckState& d, double position) {
    d.playhead.position_ms = position;
    d.playhead.at = d.status.heard(clock->now());
  };
  edit([&](prolink::ObserverState& s) {
    for (const std::uint8_t n : {1, 2}) {
      s.deck(n).playing = true;
      s.deck(n).play_state = 3;
      heard(s.deck(n), 5000);
    }
    prolink::DjmStatus levels;
    levels.channels[0].fader = 0.5;
    prolink::apply_djm_status(s, levels, "10.0.0.9", clock->now());  // its levels, the mixer heard
  });
  auto wake = std::make_shared<rt::ManualClock>();
  start(statemap, wake);
  ASSERT_TRUE(qtn->wait_until(
      [](const auto& all) { return count_deck(1, all) >= 3 && count_deck(2, all) >= 3; }, 2s));
  const std::size_t before = qtn->datagrams().size();
  edit([&](prolink::ObserverState&) {  // the loop reads both clocks with the decks
    clock->advance(60s);
    wake->advance(60s);
  });
  std::this_thread::sleep_for(20ms);  // cycles after the pause, nobody heard since
  edit([&](prolink::ObserverState& s) { heard(s.deck(1), 65000); });
  const auto fresh = [](const fake_qtn::Datagram& d) {
    return d.type == 1 && d.field("Deck")->as_uint() == 1u && *d.field("Position")->as_double() >= 65.0;
  };
  ASSERT_TRUE(
      qtn->wait_until([&](const auto& all) { return std::any_of(all.begin(), all.end(), fresh); }, 2s));
  const std::size_t heard_again = qtn->datagrams().size();
  const auto silence = prolink::kDeckLimits.status.silence + 1ms;
  edit([&](prolink::ObserverState& s) {
    clock->advance(silence);
    heard(s.deck(1), 65000 + std::chrono::duration<double, std::milli>(silence).count());
  });
  ASSERT_TRUE(bridge_support::eventually([&] {
    for (const auto& d : qtn->of_type(1))
      if (d.field("Deck")->as_uint() == 2u && d.field("State")->as_uint() == 0u) return true;
    return false;
  })) << "deck 2's player stayed silent after the pause";

  // Packets from before the pause may still arrive at first; from deck 1's
  // fresh one on, every cycle has seen the pause.
  const auto all = qtn->datagrams();
  bool since_fresh = false;
  std::size_t stops2 = 0;
  for (std::size_t i = before; i < all.size(); ++i) {
    const auto& d = all[i];
    since_fresh = since_fresh || fresh(d);
    if (d.type == 0 && i < heard_again) {
      EXPECT_DOUBLE_EQ(*d.field("UpfaderA")->as_double(), 0.5) << "a fader closed for the bridge's own pause";
    }
    if (d.type != 1) continue;
    const auto state = d.field("State")->as_uint();
    if (d.field("Deck")->as_uint() == 1u) {
      EXPECT_EQ(state, 3u) << "deck 1 reported stopped for the bridge's own pause";
      if (since_fresh) {
        EXPECT_GE(*d.field("Position")->as_double(), 65.0) << "a position from before the pause";
      }
    } else {
      stops2 += state == 0u;
      if (since_fresh) {
        EXPECT_EQ(state, 0u) << "deck 2 sent with a position from before the pause";
      }
    }
  }
  EXPECT_EQ(stops2, 1u);
}

// A player known to give no positions is known so through the bridge's own
// stalls and pauses: once it is heard again it streams at once, with no new
// wait for a position it has never given. A busy machine's 2.5 s stall is no
// pause at all; a report that waited out a pause is not taken as current.
TEST_P(PushLoopPosition, APlayerKnownToGiveNoPositionsStreamsAtOnceAfterAStallOrAPause) {
  const bool statemap = GetParam();
  for (const auto gap : {2500ms, 60000ms}) {
    SCOPED_TRACE(gap.count());
    qtn->clear();
    edit([&](prolink::ObserverState& s) {
      auto& a = s.deck(1);
      a.playing = true;
      a.play_state = 3;
      a.bpm = a.effective_bpm = 128;
      if (!statemap) a.status.heard(clock->now());
    });
    auto wake = std::make_shared<rt::ManualClock>();
    clock->advance(1s);  // it has had its time to give a position
    start(statemap, wake);
    ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 3; }, 2s));

    edit([&](prolink::ObserverState& s) {  // the loop reads both clocks with the decks
      clock->advance(gap);
      wake->advance(gap);
      // What waited in the socket during the gap, dated by its arrival.
      if (!statemap) s.deck(1).status.heard(clock->now() - 100ms);
    });
    std::this_thread::sleep_for(20ms);
    const std::size_t before = qtn->datagrams().size();
    edit([&](prolink::ObserverState& s) {
      if (!statemap) s.deck(1).status.heard(clock->now());
    });
    // The manual clock stands still from here: no wait of the loop's may pass.
    ASSERT_TRUE(qtn->wait_until(
        [&](const auto& all) {
          return count_deck(1, {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}) >= 5;
        },
        2s))
        << "a player without positions waited again for one";
    task.abort();
    ASSERT_TRUE(task.wait_for(test_support::patient(2s)));
  }
}

INSTANTIATE_TEST_SUITE_P(BothLoops, PushLoopPosition, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StageLinq" : "ProDjLink"; });

// The push loop and the QTN's full re-push, from one model, say the same of
// each deck: the same decks go out playing, and the same are held back.
TEST_P(PushLoopPosition, ThePushLoopAndTheRepushGiveTheSameVerdict) {
  const bool statemap = GetParam();
  edit([&](prolink::ObserverState& s) {
    for (const std::uint8_t n : {1, 2, 3, 4}) {
      auto& d = s.deck(n);
      d.playing = true;
      d.play_state = 3;
      d.bpm = d.effective_bpm = 120;
      d.playhead.position_ms = 1000.0 * n;
      d.playhead.at = clock->now();
      if (!statemap) d.status.heard(clock->now());
    }
  });
  clock->advance(1s);
  edit([&](prolink::ObserverState& s) {
    s.pause.note_end(clock->now());  // the bridge listens again from here
    auto& current = s.deck(1);       // heard since
    current.playhead.at = clock->now();
    if (!statemap) current.status.heard(clock->now());
    // Deck 2: its last position is from before the pause.
    s.deck(3).status.at.reset();  // deck 3: quiet for good
    s.deck(3).playhead.at = clock->now() - 20s;
    s.deck(4).ip.clear();  // deck 4: its player was lost
    s.deck(4).playing = false;
    s.deck(4).play_state = prolink::kPlayStateUnknown;
  });
  const auto playing_decks = [](const std::vector<fake_qtn::Datagram>& all) {
    std::set<std::uint64_t> out;
    for (const auto& d : all)
      if (d.type == 1 && d.field("State")->as_uint() == 3u) out.insert(*d.field("Deck")->as_uint());
    return out;
  };
  start(statemap);
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 5; }, 2s));
  task.abort();
  ASSERT_TRUE(task.wait_for(test_support::patient(2s)));
  const auto pushed = playing_decks(qtn->datagrams());
  qtn->clear();

  QtnDiscovery discovery(nullptr, sender, observer->state, routing, DiscoveryOptions{clock});
  auto repush = rt::spawn(runtime.executor(), "repush",
                          discovery.handle_discovery(asio::ip::make_address("127.0.0.9")));
  ASSERT_TRUE(repush.wait_for(test_support::patient(2s)));
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return !all.empty(); }, 2s));
  std::this_thread::sleep_for(50ms);  // every datagram of the re-push in
  const auto all = qtn->datagrams();
  EXPECT_EQ(playing_decks(all), pushed);
  EXPECT_EQ(pushed, (std::set<std::uint64_t>{1}));
  EXPECT_EQ(count_deck(2, all), 0u) << "held back by the push loop, sent by the re-push";
}

// Aborts a 1 ms loop at random moments, mid-wait or mid-send, on a pool of
// several workers, with its cycles on a thread of their own and in the task:
// cancellation must reach the loop on the thread that runs it (ThreadSanitizer
// checks this in the thread build), and every abort must end the loop.
TEST_F(PushLoop, AbortAtRandomMomentsEndsTheLoopCleanly) {
  edit([&](prolink::ObserverState& s) {
    prolink::apply_djm_status(s, prolink::DjmStatus{}, "10.0.0.9", clock->now());
    for (std::uint8_t p = 1; p <= 4; ++p) {
      s.deck(p).playing = true;
      s.deck(p).playhead.at = clock->now();
      s.deck(p).looping = p % 2 == 0;
      s.deck(p).loop_range = std::make_pair(0.0, 500.0);
    }
  });
  rt::Runtime pool{4};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  for (int i = 0; i < 150; ++i) {
    PushLoopOptions options{1ms, clock};
    if (i / 2 % 2) options.thread = pool.push_threads();
    auto t =
        i % 2 ? rt::spawn(pool.executor(), "ui_send_loop", ui_send_loop(observer, sender, routing, options))
              : rt::spawn(pool.executor(), "ui_send_loop_statemap",
                          ui_send_loop_statemap(observer->state, sender, routing, options));
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    t.abort();
    ASSERT_TRUE(t.wait_for(test_support::patient(5s))) << "abort " << i << " did not end the loop";
  }
}

}  // namespace
