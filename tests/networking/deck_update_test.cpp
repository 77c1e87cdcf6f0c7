// The per-deck update task, run to its end against a fake QTN, the recording
// waveform manager and an injected clock.

#include "networking/deck_update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge_support.h"
#include "networking/deck_packet.h"
#include "prolink/mixer_packet.h"
#include "rt/runtime.h"
#include "support/wait.h"

namespace {

using namespace networking;
using namespace bridge_support;

TEST(Position2, TheTaskAndThePushLoopsCountWholeBarsDifferently) {
  struct Case {
    std::uint32_t beat_number;
    std::uint8_t beat_in_bar;
    double task, push;
  };
  const Case cases[] = {{8, 1, 1.0, 2.0},   {0, 3, 0.5, 0.5}, {6, 2, 1.25, 1.25},
                        {2, 4, 0.75, 0.75}, {0, 1, 0.0, 0.0}, {1, 0, 0.0, 0.0}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(bar_position(c.beat_number, c.beat_in_bar, BarCount::FromBeatOne), c.task)
        << c.beat_number;
    EXPECT_DOUBLE_EQ(bar_position(c.beat_number, c.beat_in_bar, BarCount::FromBarStart), c.push)
        << c.beat_number;
  }
}

class DeckUpdate : public ::testing::Test {
 protected:
  DeckUpdate() {
    ctx = DeckUpdateContext{runtime.executor(),
                            prolink::make_shared_state(),
                            qtn::QtnSender::new_with_multicast("127.0.0.1", qtn->port(), false).value(),
                            waveforms,
                            std::make_shared<MetaSentMap>(),
                            std::make_shared<TrackIdMap>(),
                            std::make_shared<MixerRoutingTable>(),
                            clock};
  }

  template <typename F>
  void edit(std::uint8_t n, F f) {
    auto s = ctx.state->write();
    f(s->deck(n));
  }
  // One task for `n`, awaited to its end (and the load it may spawn).
  void run(std::uint8_t n) {
    ASSERT_TRUE(rt::spawn(runtime.executor(), "on_deck_update", on_deck_update(ctx, n))
                    .wait_for(test_support::patient(2s)));
  }
  void loaded_track(std::uint8_t n, std::uint32_t id, std::string title, std::uint8_t slot = 3) {
    edit(n, [&](prolink::DeckState& d) {
      d.ip = "169.254.1." + std::to_string(n);
      d.track_id = id;
      d.title = std::move(title);
      d.artist = "Artist";
      d.track_slot = slot;
    });
  }
  std::size_t loads() {
    std::size_t n = 0;
    for (const auto& c : waveforms->calls()) n += c.starts_with("handle_track_load(");
    return n;
  }

  rt::Runtime runtime{2};
  std::unique_ptr<fake_qtn::FakeQtn> qtn = fake_qtn::FakeQtn::start().value();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<test_support::RecordingWaveformManager> waveforms =
      std::make_shared<test_support::RecordingWaveformManager>();
  DeckUpdateContext ctx;
  test_support::LogCapture logs;
};

TEST_F(DeckUpdate, AStoppedDeckGetsOneDeckPacketPerRunAPlayingDeckNone) {
  edit(2, [](prolink::DeckState& d) {
    prolink::measure_position(d, 61500, rt::Instant{} + 1h);
    d.track_length_ms = 123000;
    d.effective_bpm = 126;
    d.pitch_percent = 5;
    d.beat_number = 8;
    d.beat_in_bar = 1;
    d.play_state = 5;
  });
  {
    auto s = ctx.state->write();
    prolink::DjmStatus levels;
    levels.channels[1] = {0.9, 0.25, 0.5, 0.75};
    prolink::apply_djm_status(*s, levels, "10.0.0.9", clock->now());
  }
  run(2);
  run(2);
  ASSERT_TRUE(qtn->wait_for(1, 2, 2s));
  const auto packet = qtn->of_type(1).at(0);
  EXPECT_EQ(packet.field("Deck")->as_uint(), 2u);
  EXPECT_DOUBLE_EQ(*packet.field("Position")->as_double(), 61.5);
  EXPECT_DOUBLE_EQ(*packet.field("Position2")->as_double(), 1.0) << "the task's own bar count";
  EXPECT_DOUBLE_EQ(*packet.field("Length")->as_double(), 123.0);
  EXPECT_DOUBLE_EQ(*packet.field("NormalizedPosition")->as_double(), 0.5);
  EXPECT_DOUBLE_EQ(*packet.field("Pitch")->as_double(), 1.05);
  EXPECT_DOUBLE_EQ(*packet.field("BPM")->as_double(), 126.0);
  EXPECT_FLOAT_EQ(static_cast<float>(*packet.field("EQHigh")->as_double()), 0.25f);
  EXPECT_FLOAT_EQ(static_cast<float>(*packet.field("EQMid")->as_double()), 0.5f);
  EXPECT_FLOAT_EQ(static_cast<float>(*packet.field("EQLow")->as_double()), 0.75f);
  EXPECT_EQ(packet.field("Beat")->as_uint(), 1u);
  EXPECT_EQ(packet.field("State")->as_uint(), 5u);

  qtn->clear();
  edit(2, [](prolink::DeckState& d) { d.playing = true; });
  run(2);
  run(9);  // no such deck: nothing at all
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(qtn->size(), 0u);
}

// A flood of reports of a stopped deck (a BeatInfo stream sends one a
// frame) gives at most one DeckPacket per period, and the last state still
// reaches the QTN when the period ends: from one-off passes (a task of their
// own sends at the period's end) and from the decks' tasks (which send it
// themselves, their reports taken a burst at a time).
TEST_F(DeckUpdate, AStoppedDecksPacketsArePacedToOnePerPeriod) {
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  ctx.stopped_pacing = std::make_shared<StoppedDeckPacing>(kPeriod);
  edit(4, [](prolink::DeckState& d) { prolink::measure_position(d, 0, rt::Instant{} + 1h); });
  for (const bool tasks : {false, true}) {
    SCOPED_TRACE(tasks ? "the decks' tasks" : "one-off passes");
    qtn->clear();
    ctx.stopped_pacing = std::make_shared<StoppedDeckPacing>(kPeriod);
    auto updater = std::make_unique<DeckUpdater>(ctx);
    const auto report = [&](std::uint8_t deck) {
      if (!tasks) return run(deck);
      updater->changed(deck);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    const auto began = std::chrono::steady_clock::now();
    for (int n = 1; n <= 300; ++n) {
      edit(3, [&](prolink::DeckState& d) { prolink::measure_position(d, n * 1000.0, rt::Instant{} + 1h); });
      report(3);
      if (n == 150) report(4);  // another deck has a period of its own
    }
    const auto periods = (std::chrono::steady_clock::now() - began) / kPeriod + 1;
    const auto last = [&] {
      const auto packets = qtn->of_type(1);
      for (auto p = packets.rbegin(); p != packets.rend(); ++p)
        if (p->field("Deck")->as_uint() == 3u) return *p->field("Position")->as_double();
      return 0.0;
    };
    EXPECT_TRUE(eventually([&] { return last() == 300.0; }))
        << "the period's end sends the deck as it then stands";
    std::this_thread::sleep_for(2 * kPeriod);
    const auto packets = qtn->of_type(1);
    std::vector<double> deck3;
    std::size_t deck4 = 0;
    for (const auto& p : packets) {
      if (p.field("Deck")->as_uint() == 3u) deck3.push_back(*p.field("Position")->as_double());
      if (p.field("Deck")->as_uint() == 4u) ++deck4;
    }
    EXPECT_EQ(deck4, 1u);
    ASSERT_GE(deck3.size(), 1u);
    EXPECT_LE(deck3.size(), static_cast<std::size_t>(periods) + 1) << "one packet a period";
    if (!tasks) {
      EXPECT_DOUBLE_EQ(deck3.front(), 1.0);
    }
    EXPECT_DOUBLE_EQ(deck3.back(), 300.0);
  }
}

TEST_F(DeckUpdate, MetadataGoesOutOncePerNewTrackOfADeck) {
  struct Step {
    std::uint32_t track_id;
    const char* title;
    std::size_t metas;  // MetaPackets sent by this run
    const char* artist = "Artist";
    std::uint8_t track_type = 0xff;
  };
  const Step steps[] = {
      {0, "Untitled", 0},  // no entry counts as 0
      {5, "Song A", 1},
      {5, "Song A", 0},
      {0, "Song A", 1},  // 0 after an earlier id is a change
      {6, "Song B", 1},
      {5, "Song A", 1},
      // A new track whose title is not known yet: its metadata reads empty
      // until the title comes, once, and not again while the QTN holds none.
      {7, "", 1, ""},
      {7, "", 0, ""},
      {11, "", 0, ""},
      // A StageLinQ artist that comes after the title sends the track again,
      // and so does an artist that goes away: the QTN ends with what the deck holds.
      {8, "Song C", 1, ""},
      {8, "Song C", 1, "Late Artist"},
      {8, "Song C", 0, "Late Artist"},
      {8, "Song C", 1, ""},
      {0, "Song C", 1, ""},
      {0, "Song C", 0, "Late Artist"},  // no track id: no second packet
      // A new track whose artist is still the last one's, then its own, empty, artist.
      {10, "Track D", 1, "Artist C"},
      {10, "Track D", 1, ""},
      // Pro DJ Link decks alike: a late artist, a title that changes for the same track.
      {9, "Song D", 1, "", 1},
      {9, "Song D", 1, "Late Artist", 1},
      {9, "Song D", 0, "Late Artist", 1},
      {9, "Song D (Remix)", 1, "Late Artist", 1},
      {0, "", 1, "", 1},  // an emptied deck
  };
  std::size_t total = 0;
  for (const auto& s : steps) {
    clock->advance(std::chrono::seconds(1));  // each change well after the one before
    edit(4, [&](prolink::DeckState& d) {
      d.track_id = s.track_id;
      d.title = s.title;
      d.artist = s.artist;
      d.track_type = s.track_type;
    });
    run(4);
    total += s.metas;
    ASSERT_TRUE(qtn->wait_for(2, total, 2s)) << s.track_id;
    EXPECT_EQ(qtn->count(2), total) << "after track " << s.track_id << " \"" << s.title << "\" " << s.artist;
  }
  const auto metas = qtn->of_type(2);
  EXPECT_EQ(metas.at(4).field("Title")->as_text(), "");
  EXPECT_EQ(metas.at(4).field("Artist")->as_text(), "");
  EXPECT_EQ(metas.at(6).field("Artist")->as_text(), "Late Artist");
  const auto titled = metas.at(metas.size() - 2);
  EXPECT_EQ(titled.field("Title")->as_text(), "Song D (Remix)");
  EXPECT_EQ(titled.field("Artist")->as_text(), "Late Artist");
  EXPECT_EQ(metas.back().field("Title")->as_text(), "");
  EXPECT_EQ(metas.back().field("Artist")->as_text(), "");
  const auto meta = qtn->of_type(2).at(0);
  EXPECT_EQ(meta.value->keys(), (std::vector<std::string>{"Deck", "Title", "Artist", "Album", "FilePath"}));
  EXPECT_EQ(meta.field("Title")->as_text(), "Song A");
  EXPECT_EQ(meta.field("Artist")->as_text(), "Artist");
  EXPECT_EQ(meta.field("Album")->as_text(), "");
}

// A deck whose track may not be told yet (a load being gathered, values that
// waited out the bridge's pause) sends no MetaPacket; the update that finds
// it told sends it.
TEST_F(DeckUpdate, NoMetaPacketNamesATrackNotYetToBeTold) {
  const struct {
    const char* what;
    void (*hold)(prolink::ObserverState&, rt::Instant);
    void (*release)(prolink::ObserverState&, rt::Instant);
  } rows[] = {
      {"a load being gathered", [](prolink::ObserverState& s, rt::Instant) { s.deck(4).loading = true; },
       [](prolink::ObserverState& s, rt::Instant) { s.deck(4).loading = false; }},
      {"values read before the stream was read empty since the pause",
       [](prolink::ObserverState& s, rt::Instant at) {
         s.deck(4).status.drained_at = at;
         prolink::note_pause_end(s, at + std::chrono::seconds(1));
       },
       [](prolink::ObserverState& s, rt::Instant at) {
         s.deck(4).status.drained_at = at + std::chrono::seconds(2);
       }},
  };
  std::size_t total = 0;
  std::uint32_t id = 20;
  for (const auto& r : rows) {
    clock->advance(std::chrono::seconds(5));
    {
      auto s = ctx.state->write();
      r.hold(*s, clock->now());
      s->deck(4).ip = "169.254.1.4";
      s->deck(4).track_id = ++id;
      s->deck(4).title = "Held " + std::to_string(id);
    }
    run(4);
    EXPECT_EQ(qtn->count(2), total) << r.what;
    r.release(*ctx.state->write(), clock->now());
    run(4);
    ASSERT_TRUE(qtn->wait_for(2, ++total, 2s)) << r.what;
    EXPECT_EQ(qtn->of_type(2).back().field("Title")->as_text(), "Held " + std::to_string(id)) << r.what;
  }
}

// A title flood (a device renaming its deck's track without end) reaches the
// QTN as a few MetaPackets a second, in both modes, and the last one carries
// the deck's newest title and artist.
TEST_F(DeckUpdate, ATitleFloodGivesAFewMetaPacketsASecondEndingWithTheNewest) {
  constexpr int kChanges = 200;
  for (const std::uint8_t track_type : {std::uint8_t{0xff}, std::uint8_t{1}}) {
    qtn->clear();
    ctx.meta_track_ids = std::make_shared<MetaSentMap>();
    const auto began = std::chrono::steady_clock::now();
    for (int n = 1; n <= kChanges; ++n) {
      edit(4, [&](prolink::DeckState& d) {
        d.track_id = 1000 + n;
        d.title = "Title " + std::to_string(n);
        d.artist = "Artist " + std::to_string(n);
        d.track_type = track_type;
        d.track_slot = 1;  // no track load
      });
      run(4);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto newest = [&] {
      const auto metas = qtn->of_type(2);
      return !metas.empty() && metas.back().field("Title")->as_text() == "Title 200";
    };
    const auto until = std::chrono::steady_clock::now() + test_support::patient(5s);
    while (!newest() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(newest()) << "track type " << int(track_type);
    EXPECT_EQ(qtn->of_type(2).back().field("Artist")->as_text(), "Artist 200");
    EXPECT_LE(static_cast<double>(qtn->count(2)), 2 + 5 * seconds) << "track type " << int(track_type);
  }
}

// Two updates of one deck in flight at once: the task that copied the deck
// before its artist went away sends nothing, the newer one sends the deck as
// it is. The first task is held at the deck's permit until both have copied.
TEST_F(DeckUpdate, ATaskWithAnOlderCopyOfTheDeckSendsNoMetadata) {
  for (const std::uint8_t track_type : {std::uint8_t{0xff}, std::uint8_t{1}}) {
    qtn->clear();
    ctx.meta_track_ids = std::make_shared<MetaSentMap>();
    edit(4, [&](prolink::DeckState& d) {
      d.track_id = 11;
      d.title = "Track B";
      d.artist = "Artist A";
      d.track_type = track_type;
      d.track_slot = 1;  // no track load
    });
    auto held = ctx.meta_track_ids->order[4].try_acquire();
    ASSERT_TRUE(held);
    auto older = rt::spawn(runtime.executor(), "older", on_deck_update(ctx, 4));
    ASSERT_TRUE(qtn->wait_for(1, 1, 2s)) << "the first task copied the deck";
    edit(4, [](prolink::DeckState& d) { d.artist = ""; });
    auto newer = rt::spawn(runtime.executor(), "newer", on_deck_update(ctx, 4));
    ASSERT_TRUE(qtn->wait_for(1, 2, 2s)) << "the second task copied the deck";
    held->release();
    ASSERT_TRUE(older.wait_for(test_support::patient(2s)));
    ASSERT_TRUE(newer.wait_for(test_support::patient(2s)));
    ASSERT_TRUE(qtn->wait_for(2, 1, 2s));
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(qtn->count(2), 1u) << "track type " << int(track_type);
    EXPECT_EQ(qtn->of_type(2).at(0).field("Title")->as_text(), "Track B");
    EXPECT_EQ(qtn->of_type(2).at(0).field("Artist")->as_text(), "");
  }
}

// A burst of reports of one deck while its task is busy (held at the deck's
// metadata permit): once free, the task takes the whole burst in one more
// pass or two, with the deck as it stands last. A track loaded in the middle
// of the burst is announced and handed over once, its metadata sent once;
// the track before it is neither announced nor loaded again.
TEST_F(DeckUpdate, ABurstOfReportsWhileThePassRunsIsTakenWithTheNewestState) {
  constexpr int kReports = 100;
  loaded_track(4, 11, "Track A");
  edit(4, [](prolink::DeckState& d) { prolink::measure_position(d, 0, rt::Instant{} + 1h); });
  // Standard output is given back however the test ends, so that a failure is seen.
  struct Captured {
    Captured() { testing::internal::CaptureStdout(); }
    ~Captured() {
      if (!taken) testing::internal::GetCapturedStdout();
    }
    std::string take() {
      taken = true;
      return testing::internal::GetCapturedStdout();
    }
    bool taken = false;
  } captured;
  auto updater = std::make_unique<DeckUpdater>(ctx);
  updater->changed(4);
  ASSERT_TRUE(qtn->wait_for(2, 1, 2s)) << "track A's metadata";
  ASSERT_TRUE(waveforms->wait_for("handle_track_load(169.254.1.4,Track A,11:0:3)"));
  clock->advance(300ms);  // past the metadata's gap, inside the gate's recheck

  auto held = ctx.meta_track_ids->order[4].try_acquire();
  ASSERT_TRUE(held);
  updater->changed(4);
  ASSERT_TRUE(qtn->wait_for(1, 2, 2s)) << "the busy pass copied the deck";
  for (int report = 1; report <= kReports; ++report) {
    edit(4, [&](prolink::DeckState& d) {
      if (report == kReports / 2) {
        d.track_id = 12;
        d.title = "Track B";
      }
      prolink::measure_position(d, report * 1000.0, rt::Instant{} + 1h);
    });
    updater->changed(4);
  }
  held->release();
  ASSERT_TRUE(qtn->wait_for(2, 2, 2s)) << "track B's metadata";
  const auto newest = [&] {
    const auto packets = qtn->of_type(1);
    return *packets.back().field("Position")->as_double() == kReports;
  };
  EXPECT_TRUE(eventually(newest)) << "the deck as it stands last";
  std::this_thread::sleep_for(100ms);
  const std::string out = captured.take();

  EXPECT_LE(qtn->count(1), 5u) << "one pass for the burst, not one a report";
  ASSERT_EQ(qtn->count(2), 2u);
  EXPECT_EQ(qtn->of_type(2).back().field("Title")->as_text(), "Track B");
  const auto lines = [&](const std::string& title) {
    std::size_t n = 0;
    for (auto at = out.find("Track loaded: \"" + title); at != std::string::npos;
         at = out.find("Track loaded: \"" + title, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(lines("Track A"), 1u);
  EXPECT_EQ(lines("Track B"), 1u);
  EXPECT_EQ(waveforms->count("set_deck_title(4,11:0:3,Track A)"), 1u);
  EXPECT_EQ(waveforms->count("set_deck_title(4,12:0:3,Track B)"), 1u);
  EXPECT_EQ(waveforms->count("try_begin_in_flight(11:0:3)"), 1u) << "track A's gate is not asked again";
  EXPECT_TRUE(waveforms->wait_for("handle_track_load(169.254.1.4,Track B,12:0:3)"));

  // Further reports of the same track: neither handed over nor gated again within the recheck.
  for (int report = 1; report <= 10; ++report) {
    edit(4, [&](prolink::DeckState& d) {
      prolink::measure_position(d, (200.0 + report) * 1000.0, rt::Instant{} + 1h);
    });
    updater->changed(4);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(eventually([&] { return *qtn->of_type(1).back().field("Position")->as_double() == 210.0; }));
  EXPECT_EQ(waveforms->count("set_deck_title(4,12:0:3,Track B)"), 1u);
  EXPECT_EQ(waveforms->count("try_begin_in_flight(12:0:3)"), 1u);
}

// A deck's task asks an unchanged track's load gate again once the recheck
// is over, and never again once the track's cache file is known.
TEST_F(DeckUpdate, ADecksTaskAsksTheGateAgainOnlyAfterTheRecheckAndNotForACachedTrack) {
  struct Case {
    const char* what;
    bool cached;
    std::size_t asked;  // cache lookups after three reports, the last two past the recheck
  };
  const Case cases[] = {{"not cached", false, 3}, {"cached", true, 1}};
  std::uint32_t id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string title = "Gated " + std::to_string(++id);
    waveforms->set_has_cache(title, c.cached);
    waveforms->set_backoff(prolink::TrackRef{id, 0, 3}, clock->now());  // no load starts
    loaded_track(5, id, title);
    edit(5, [](prolink::DeckState& d) { d.playing = true; });  // no stopped deck packets
    DeckUpdater updater(ctx);
    for (int report = 0; report < 3; ++report) {
      updater.changed(5);
      std::this_thread::sleep_for(30ms);
      updater.changed(5);  // inside the recheck: not asked
      EXPECT_TRUE(eventually([&] {
        return waveforms->count("cache_ready(" + title + ")") >=
               (c.cached ? 1u : static_cast<std::size_t>(report + 1));
      }));
      clock->advance(kGateRecheck);
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(waveforms->count("cache_ready(" + title + ")"), c.asked);
  }
}

// The run's handlers dropped, each deck's task makes the pass it owes and
// ends, and the run's maps end with it.
TEST_F(DeckUpdate, ADecksTaskEndsAfterItsLastPassOnceTheUpdaterIsGone) {
  loaded_track(2, 7, "Night Drive");
  edit(2, [](prolink::DeckState& d) { d.track_type = 0xff; });
  const std::weak_ptr<MetaSentMap> maps = ctx.meta_track_ids;
  {
    DeckUpdater updater(ctx);
    ctx = {};
    updater.changed(2);
    updater.changed(2);
  }
  ASSERT_TRUE(qtn->wait_for(2, 1, 2s)) << "the owed pass sent the metadata";
  EXPECT_TRUE(eventually([&] { return maps.expired(); })) << "the task ended";
}

TEST_F(DeckUpdate, ANewTrackIsAnnouncedOnceWithItsHost) {
  loaded_track(2, 77, "Night Drive");
  edit(2, [](prolink::DeckState& d) { d.track_source_player = 3; });
  edit(3, [](prolink::DeckState& d) { d.ip = "169.254.1.30"; });
  testing::internal::CaptureStdout();
  run(2);
  run(2);
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> announced;
  std::size_t at = 0;
  while ((at = out.find("[Deck ", at)) != std::string::npos) {
    const auto end = out.find('\n', at);
    announced.push_back(out.substr(at, end - at));
    at = end;
  }
  EXPECT_EQ(announced,
            std::vector<std::string>{
                "[Deck 2] Track loaded: \"Night Drive\" — hash: e8a0b8d9544debaa77560715c0efc479"});
  EXPECT_EQ(logs.count("[WF] Track 77 on player 2 is on player 3's USB (169.254.1.30)"), 1u);
  EXPECT_EQ(waveforms->count("set_deck_title(2,77:3:3,Night Drive)"), 2u);
  EXPECT_TRUE(waveforms->wait_for("handle_track_load(169.254.1.30,Night Drive,77:3:3)"));
}

// Every change of a deck's track reaches the waveform manager at once, also
// before its title is known and when the deck goes to no track: a generation
// of the old track then stops, and back-offs waiting for it to leave end.
TEST_F(DeckUpdate, ATrackChangeReachesTheManagerWithOrWithoutATitle) {
  struct Case {
    const char* what;
    std::uint32_t id;
    std::uint8_t slot;
    const char* title;
    std::string handed;
  };
  const Case cases[] = {
      {"a titled track", 7, 3, "Night Drive", "set_deck_title(2,7:0:3,Night Drive)"},
      {"a new track before its title", 8, 3, "", "set_deck_title(2,8:0:3,)"},
      {"no track", 0, 0, "", "set_deck_title(2,0,)"},
  };
  for (const auto& c : cases) {
    loaded_track(2, c.id, c.title, c.slot);
    run(2);
    EXPECT_EQ(waveforms->count(c.handed), 1u) << c.what;
  }
  EXPECT_TRUE(eventually([&] { return loads() == 1; })) << "only the titled track is loaded";
}

// Ids are per medium: decks holding id 5 from player 1's USB (backed off),
// player 2's USB and player 2's SD card each pass their own gate.
TEST_F(DeckUpdate, DecksWithTheSameIdOnOtherMediaLoadIndependently) {
  struct Deck {
    std::uint8_t deck, source, slot;
    const char* title;
  };
  const Deck decks[] = {{1, 1, 3, "Gone Track"}, {2, 2, 3, "Here Track"}, {3, 2, 2, "SD Track"}};
  for (const auto& d : decks) {
    loaded_track(d.deck, 5, d.title, d.slot);
    edit(d.deck, [&](prolink::DeckState& s) { s.track_source_player = d.source; });
  }
  waveforms->set_backoff(prolink::TrackRef{5, 1, 3}, clock->now());
  for (const auto& d : decks) run(d.deck);
  EXPECT_TRUE(waveforms->wait_for("handle_track_load(169.254.1.2,Here Track,5:2:3)"));
  EXPECT_TRUE(waveforms->wait_for("handle_track_load(169.254.1.2,SD Track,5:2:2)"));
  EXPECT_EQ(loads(), 2u) << "the backed-off track stays put";

  // Deck 2 loads id 5 from player 1's USB: another track, announced and gated anew.
  testing::internal::CaptureStdout();
  edit(2, [](prolink::DeckState& s) { s.track_source_player = 1; });
  run(2);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[Deck 2] Track loaded: \"Here Track\""),
            std::string::npos);
  EXPECT_EQ(waveforms->count("set_deck_title(2,5:1:3,Here Track)"), 1u);
  EXPECT_EQ(waveforms->count("backoff_entry(5:1:3)"), 2u) << "deck 2 now waits for that back-off too";
}

// The file of a linked track is on its source player's medium: while that
// player is gone (timed out, or never seen) the deck's own player cannot
// serve it and is not asked; once the source is back its address is used.
TEST_F(DeckUpdate, ATrackWhoseSourcePlayerIsGoneIsNotFetchedFromTheDecksOwnPlayer) {
  struct Case {
    const char* what;
    std::uint8_t source;
    bool in_model;  // the source has a deck, with its address emptied
  };
  const Case cases[] = {{"timed out", 5, true}, {"never seen", 6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t id = 70 + c.source;
    loaded_track(2, id, "Night Drive", 2);
    edit(2, [&](prolink::DeckState& d) { d.track_source_player = c.source; });
    if (c.in_model) edit(c.source, [](prolink::DeckState& d) { d.ip = ""; });
    const prolink::TrackRef track{id, c.source, 2};
    run(2);
    run(2);
    EXPECT_EQ(logs.count(fmt::format("[WF] Track {} on player 2 is on player {}'s SD card ()", id, c.source)),
              1u);
    EXPECT_EQ(waveforms->count("try_begin_in_flight(" + test_support::track_text(track) + ")"), 0u);
    EXPECT_EQ(loads(), 0u);

    edit(c.source, [&](prolink::DeckState& d) { d.ip = "169.254.1." + std::to_string(c.source); });
    run(2);
    EXPECT_TRUE(waveforms->wait_for(fmt::format("handle_track_load(169.254.1.{},Night Drive,{})", c.source,
                                                test_support::track_text(track))));
    EXPECT_EQ(loads(), 1u) << "the deck's own player is never asked";
    waveforms->clear_calls();
  }
}

struct GateCase {
  const char* what;
  std::uint8_t slot;
  bool cached, nfs, no_retry, in_flight;
  std::optional<int> failed_seconds_ago;
  bool loads;
};

class TrackLoadGate : public DeckUpdate, public ::testing::WithParamInterface<GateCase> {};

TEST_P(TrackLoadGate, LetsALoadThroughOnlyWhenAllSevenConditionsHold) {
  const auto& c = GetParam();
  loaded_track(1, 42, "Song A", c.slot);
  waveforms->set_has_cache("Song A", c.cached);
  waveforms->set_nfs_generation(c.nfs);
  if (c.no_retry) waveforms->add_no_retry_title("Song A");
  if (c.failed_seconds_ago)
    waveforms->set_backoff(prolink::TrackRef{42, 0, c.slot},
                           clock->now() - std::chrono::seconds(*c.failed_seconds_ago));
  if (c.in_flight) {
    rt::spawn(runtime.executor(), "pre",
              [](auto wf, prolink::TrackRef t) -> asio::awaitable<void> {
                co_await wf->try_begin_in_flight(t);
              }(waveforms, prolink::TrackRef{42, 0, c.slot}))
        .wait_for(test_support::patient(1s));
  }
  run(1);
  if (c.loads) {
    EXPECT_TRUE(eventually([&] { return loads() == 1; })) << c.what;
  } else {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(loads(), 0u) << c.what;
  }
  // The announcement does not depend on the gate.
  EXPECT_EQ(logs.count_containing("[WF] Track 42 on player 1 is on player 0's"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, TrackLoadGate,
    ::testing::Values(GateCase{"all hold", 3, false, true, false, false, std::nullopt, true},
                      GateCase{"CD", 1, false, true, false, false, std::nullopt, false},
                      GateCase{"rekordbox collection", 4, false, true, false, false, std::nullopt, false},
                      GateCase{"cache file exists", 3, true, true, false, false, std::nullopt, false},
                      GateCase{"waveform switch off", 3, false, false, false, false, std::nullopt, false},
                      GateCase{"never retried", 3, false, true, true, false, std::nullopt, false},
                      GateCase{"failed 59 s ago", 3, false, true, false, false, 59, false},
                      GateCase{"failed 60 s ago", 3, false, true, false, false, 60, true},
                      GateCase{"failure in the future", 3, false, true, false, false, -5, false},
                      GateCase{"already loading", 3, false, true, false, true, std::nullopt, false}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(DeckUpdate, StageLinqDecksStopAfterTheMetadata) {
  loaded_track(3, 9, "Song B");
  edit(3, [](prolink::DeckState& d) { d.track_type = 0xff; });
  testing::internal::CaptureStdout();
  run(3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Track loaded"), std::string::npos);
  ASSERT_TRUE(qtn->wait_for(2, 1, 2s));
  EXPECT_EQ(waveforms->calls(), std::vector<std::string>{"set_deck_title(3,9:0:3,Song B)"});
  EXPECT_EQ(logs.count_containing("[WF] Track"), 0u);
}

}  // namespace
