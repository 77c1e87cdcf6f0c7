#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "manager_fixture.h"
#include "rt/grow.h"
#include "support/log_capture.h"
#include "waveform/cdj_convert.h"

namespace {

using namespace waveform_test;
using Bytes = std::vector<std::uint8_t>;

std::string key_of(const std::string& title) { return qtn::track_key(title); }

TEST(WaveformManager, StatusLinesGoToTheCallbackOrTheLog) {
  ManagerFixture f;
  f.m->set_nfs_enabled(false);
  f.m->set_nfs_enabled(false);
  EXPECT_EQ(f.events, (std::vector<std::string>{"NFS waveform generation disabled",
                                                "NFS waveform generation disabled"}));
  test_support::LogCapture logs;
  auto bare = waveform::WaveformManager::create((f.dir / "other").string(), {});
  EXPECT_TRUE(bare->nfs_generation_enabled());
  bare->event("hello");
  EXPECT_EQ(logs.count("[WFM] hello"), 1u);
  // The cache file of the empty title is the MD5 of zero bytes.
  EXPECT_EQ(std::filesystem::path(f.m->cache_path("")).filename(), "d41d8cd98f00b204e9800998ecf8427e.rwf");
}

TEST(WaveformManager, EmitSuppressesIdenticalBytesPerKey) {
  ManagerFixture f;
  struct Step {
    std::string key;
    Bytes bytes;
    bool replace;
    bool handed;
  };
  const std::vector<Step> steps = {
      {"k1", {1, 2, 3}, false, true}, {"k1", {1, 2, 3}, false, false},  // duplicate
      {"k1", {1, 2, 3}, true, false},                                   // the flag takes no part
      {"k1", {1, 2, 4}, false, true}, {"k2", {1, 2, 4}, false, true},   // other bytes, other key
  };
  std::size_t expected = 0;
  for (const auto& s : steps) {
    f.m->emit_waveform(s.key, s.bytes, s.replace);
    if (s.handed) ++expected;
    EXPECT_EQ(f.handed.size(), expected) << s.key;
  }
  f.m->forget_sent_waveforms();
  EXPECT_TRUE(f.m->was_broadcast("k1"));
  f.m->emit_waveform("k1", {1, 2, 4}, false);
  EXPECT_EQ(f.handed.size(), expected + 1);
}

TEST(WaveformManager, MemoriesAreEmptiedWholeAtTheLimit) {
  ManagerFixture f;
  for (int i = 0; i < 512; ++i) f.m->emit_waveform("key" + std::to_string(i), {1}, false);
  EXPECT_TRUE(f.m->was_broadcast("key0"));
  f.m->emit_waveform("key512", {1}, false);
  EXPECT_FALSE(f.m->was_broadcast("key0"));
  EXPECT_TRUE(f.m->was_broadcast("key512"));
  f.m->emit_waveform("key0", {1}, false);
  EXPECT_EQ(f.handed.size(), 514u);
}

TEST(WaveformManager, FailedHandOverIsForgottenUnlessANewerOneWasRecorded) {
  ManagerFixture f;
  f.hold_sends = true;
  f.m->emit_waveform("k", {1}, false);
  ASSERT_EQ(f.handed.size(), 1u);
  EXPECT_TRUE(f.m->was_broadcast("k"));
  f.handed[0].done(false);  // the send did not reach the QTN
  EXPECT_FALSE(f.m->was_broadcast("k")) << "so the discovery re-push sends it again";
  f.m->emit_waveform("k", {1}, false);
  ASSERT_EQ(f.handed.size(), 2u);
  // A newer hand-over with other bytes replaces the entry (it waits for the
  // send in flight); the older failure must not undo it.
  f.m->emit_waveform("k", {2}, false);
  EXPECT_EQ(f.handed.size(), 2u);
  f.handed[1].done(false);
  ASSERT_EQ(f.handed.size(), 3u);
  EXPECT_EQ(f.handed[2].bytes, Bytes{2});
  EXPECT_TRUE(f.m->was_broadcast("k"));
  f.handed[2].done(true);
  f.m->emit_waveform("k", {2}, false);
  EXPECT_EQ(f.handed.size(), 3u);
  EXPECT_TRUE(f.m->was_broadcast("k"));
  // A send whose end is never reported counts as failed.
  f.m->emit_waveform("k2", {3}, false);
  f.handed.back().done = nullptr;
  EXPECT_FALSE(f.m->was_broadcast("k2"));
  f.hold_sends = false;
  // Cue lists and beat grids follow the same rule.
  const std::vector<prolink::CdjCue> cues = {{"Drop", 1000, 0, 1, true, false}};
  f.m->send_cues_for_title("T", cues, false);
  f.handed.back().failed();
  f.m->send_cues_for_title("T", cues, false);
  EXPECT_EQ(f.handed_count("cues"), 2u);
  f.m->transform_and_send_beatgrid("T", grid({{12000, 0}}));
  f.handed.back().failed();
  f.m->transform_and_send_beatgrid("T", grid({{12000, 0}}));
  EXPECT_EQ(f.handed_count("beatgrid"), 2u);
}

// The runtime's threads free large buffers on the blocking pool; a waveform
// whose last handle the manager drops (its send ended, a waiting send
// replaced, a duplicate skipped) goes there too, not onto the worker.
TEST(WaveformManager, LargeWaveformsItDropsAreFreedElsewhere) {
  std::vector<std::function<void()>> jobs;
  const rt::ReleaseElsewhere scope([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  ManagerFixture f;
  f.hold_sends = true;
  using Seen = std::weak_ptr<const Bytes>;
  const auto emit = [&](std::uint8_t fill) {
    auto bytes = std::make_shared<const Bytes>(rt::kReleaseElsewhereBytes, fill);
    const Seen seen = bytes;
    f.m->emit_waveform("k", std::move(bytes), false);
    for (auto& h : f.handed) h.shared.reset();  // the fixture's own copy
    return seen;
  };
  // Each step leaves its freed waveform to a job, and the job frees it.
  const auto freed_by_a_job = [&](const Seen& seen) {
    const bool waited = !seen.expired() && !jobs.empty();
    for (auto& job : jobs) job();
    jobs.clear();
    return waited && seen.expired();
  };
  const Seen in_flight = emit(1);
  const Seen replaced = emit(2);  // waits for the send in flight...
  const Seen waiting = emit(3);   // ...until a newer one takes its place
  EXPECT_TRUE(freed_by_a_job(replaced)) << "a waiting send replaced";
  ASSERT_EQ(f.handed.size(), 1u);
  f.handed[0].done(true);
  EXPECT_TRUE(freed_by_a_job(in_flight)) << "a send ended with another waiting";
  ASSERT_EQ(f.handed.size(), 2u);
  f.handed[1].shared.reset();
  f.handed[1].done(true);
  EXPECT_TRUE(freed_by_a_job(waiting)) << "the last send ended";
  EXPECT_TRUE(freed_by_a_job(emit(3))) << "a duplicate skipped";
}

TEST(WaveformManager, RequestsAnswerFromTheCacheOnly) {
  ManagerFixture f;
  EXPECT_FALSE(run(f.m->handle_request(1)));
  EXPECT_EQ(f.events.back(), "Waveform request for deck 1: no track loaded");
  run(f.m->set_deck_title(1, prolink::TrackRef{5}, "Song \"A\""));
  EXPECT_FALSE(run(f.m->handle_request(1)));
  EXPECT_EQ(f.events.back(), "Waveform request for deck 1: cache not ready for \"Song \\\"A\\\"\"");
  {
    std::ofstream out(f.m->cache_path("Song \"A\""), std::ios::binary);
    out << "wave";
  }
  EXPECT_TRUE(f.m->has_cache("Song \"A\""));
  EXPECT_TRUE(run(f.m->handle_request(1)));
  EXPECT_TRUE(run(f.m->handle_request(1)));  // sent again although unchanged
  ASSERT_EQ(f.handed.size(), 2u);
  EXPECT_EQ(f.handed[1].bytes, (Bytes{'w', 'a', 'v', 'e'}));
  EXPECT_FALSE(f.handed[1].replace);
  EXPECT_EQ(f.handed[1].key, key_of("Song \"A\""));
  EXPECT_EQ(run(f.m->current_title_hash(1)), key_of("Song \"A\""));
  run(f.m->set_deck_title(2, prolink::TrackRef{0}, ""));
  EXPECT_EQ(run(f.m->current_title_hash(2)), std::nullopt);
}

TEST(WaveformManager, ParkedAssetsFlushOnceInOrderWhenTheirTitleArrives) {
  ManagerFixture f;
  run(f.m->handle_cdj_waveform(2, prolink::TrackRef{77}, 1, Bytes(150, 31)));
  run(f.m->handle_cdj_beatgrid(2, prolink::TrackRef{77}, grid({{12000, 0}, {12000, 500}})));
  run(f.m->handle_cdj_cues(2, prolink::TrackRef{77}, {{"", 500, 0, 0, false, false}}));
  run(f.m->handle_cdj_cues(2, prolink::TrackRef{76}, {{"", 100, 0, 0, false, false}}));
  EXPECT_EQ(f.events[0], "CDJ waveform for deck 2 track 77 parked: awaiting title (have track 0 \"\")");
  EXPECT_TRUE(f.handed.empty());
  f.events.clear();
  run(f.m->set_deck_title(2, prolink::TrackRef{77}, "T"));
  std::vector<std::string> flushes;
  for (const auto& e : f.events)
    if (e.starts_with("Flushing")) flushes.push_back(e);
  EXPECT_EQ(flushes, (std::vector<std::string>{
                         "Flushing parked CDJ waveform for deck 2 track 77 now that title \"T\" arrived",
                         "Flushing parked beat grid for deck 2 track 77 now that title \"T\" arrived",
                         "Flushing parked cues for deck 2 track 77 now that title \"T\" arrived"}));
  EXPECT_EQ(f.handed_count("waveform"), 1u);
  EXPECT_EQ(f.handed_count("beatgrid"), 1u);
  EXPECT_EQ(f.handed_count("cues"), 1u);
  f.events.clear();
  run(f.m->set_deck_title(2, prolink::TrackRef{77}, "T"));
  EXPECT_TRUE(f.events.empty());
  // (2, 76) waited for its own title.
  run(f.m->set_deck_title(2, prolink::TrackRef{76}, "U"));
  EXPECT_EQ(f.handed_count("cues"), 2u);
  // Track id 0 flushes nothing.
  run(f.m->handle_cdj_cues(3, prolink::TrackRef{9}, {}));
  run(f.m->set_deck_title(3, prolink::TrackRef{0}, "V"));
  EXPECT_EQ(f.handed_count("cues"), 2u);
}

TEST(WaveformManager, ParkingKeepsTheEightHighestTrackIdsPerDeck) {
  ManagerFixture f;
  for (std::uint32_t id = 10; id < 18; ++id)
    run(f.m->handle_cdj_beatgrid(1, prolink::TrackRef{id}, grid({{12000, id}})));
  run(f.m->handle_cdj_beatgrid(1, prolink::TrackRef{5},
                               grid({{12000, 5}})));  // the newest, and the lowest: it goes
  run(f.m->handle_cdj_beatgrid(2, prolink::TrackRef{1}, grid({{12000, 1}})));  // other decks are not counted
  run(f.m->set_deck_title(1, prolink::TrackRef{5}, "gone"));
  EXPECT_EQ(f.handed_count("beatgrid"), 0u);
  run(f.m->set_deck_title(1, prolink::TrackRef{10}, "kept"));
  run(f.m->set_deck_title(2, prolink::TrackRef{1}, "other deck"));
  EXPECT_EQ(f.handed_count("beatgrid"), 2u);
}

TEST(WaveformManager, TrackIdZeroUsesTheDecksTitleOrIsDropped) {
  ManagerFixture f;
  run(f.m->handle_cdj_waveform(4, prolink::TrackRef{0}, 1, Bytes(10, 31)));
  EXPECT_EQ(f.events.back(), "CDJ waveform received for deck 4 but no title set");
  run(f.m->handle_cdj_beatgrid(4, prolink::TrackRef{0}, grid({{12000, 0}})));
  EXPECT_EQ(f.events.back(), "Beat grid received for deck 4 but no title set");
  run(f.m->handle_cdj_cues(4, prolink::TrackRef{0}, {}));
  EXPECT_EQ(f.events.back(), "Cues received for deck 4 but no title set");
  run(f.m->set_deck_title(4, prolink::TrackRef{31}, "Known"));
  run(f.m->handle_cdj_cues(4, prolink::TrackRef{0}, {}));
  ASSERT_EQ(f.handed_count("cues"), 1u);
  EXPECT_EQ(f.handed.back().key, key_of("Known"));
}

TEST(WaveformManager, BeatGridsAreJudgedByWhatTheQtnReceives) {
  ManagerFixture f;
  f.m->transform_and_send_beatgrid("T", grid({{12000, 0}, {12000, 500}}));
  f.m->transform_and_send_beatgrid("T", grid({{12000, 0}, {12000, 500}}));
  EXPECT_EQ(f.handed_count("beatgrid"), 1u);
  // Same counts, corrected tempo: a change the QTN must see.
  f.m->transform_and_send_beatgrid("T", grid({{12100, 0}, {12100, 496}}));
  EXPECT_EQ(f.handed_count("beatgrid"), 2u);
  // Only a later beat's time changed: the markers are the same, nothing goes out.
  f.m->transform_and_send_beatgrid("T", grid({{12100, 0}, {12100, 499}}));
  EXPECT_EQ(f.handed_count("beatgrid"), 2u);
  f.m->forget_sent_beatgrids();
  f.m->transform_and_send_beatgrid("T", grid({{12100, 0}, {12100, 499}}));
  EXPECT_EQ(f.handed_count("beatgrid"), 3u);
  f.m->transform_and_send_beatgrid("T", Bytes{1, 2, 3});
  EXPECT_EQ(f.events.back(), "Beat grid for \"T\" had no beats, skipping");
}

TEST(WaveformManager, CuesAreSentOnChangeAndRepushedWithForce) {
  ManagerFixture f;
  const std::vector<prolink::CdjCue> cues = {{"", 1000, 0, 1, true, false}, {"", 2000, 0, 0, false, false}};
  f.m->send_cues_for_title("T", cues, false);
  EXPECT_EQ(f.events.back(), "Sending 2 cues for \"T\" (1 hot) (hash " + key_of("T") + ")");
  f.m->send_cues_for_title("T", cues, false);
  EXPECT_EQ(f.handed_count("cues"), 1u);
  auto moved = cues;
  moved[1].position_ms = 2001;
  f.m->send_cues_for_title("T", moved, false);
  EXPECT_EQ(f.handed_count("cues"), 2u);
  run(f.m->set_deck_title(1, prolink::TrackRef{1}, "T"));
  run(f.m->set_deck_title(2, prolink::TrackRef{1}, "T"));
  run(f.m->set_deck_title(3, prolink::TrackRef{2}, "never had cues"));
  run(f.m->repush_cues());
  EXPECT_EQ(f.handed_count("cues"), 4u);
  EXPECT_EQ(f.handed.back().cues, moved);
}

TEST(WaveformManager, PlayerWaveformFollowsTheSwitchAndTheCache) {
  {
    ManagerFixture f(false);  // switch off: cached, then sent from the file
    run(f.m->set_deck_title(1, prolink::TrackRef{7}, "T"));
    run(f.m->handle_cdj_waveform(1, prolink::TrackRef{7}, 1, Bytes(150, 31)));
    EXPECT_TRUE(f.m->has_cache("T"));
    ASSERT_EQ(f.handed.size(), 1u);
    EXPECT_EQ(f.handed[0].bytes.size(), 32u + 5 * 356);
    EXPECT_EQ(f.events[0], "Converting CDJ waveform for \"T\" (150 columns, 1B/col, 1s, color=blue/white)");
  }
  {
    ManagerFixture f(true);  // switch on, no cache: a preview that is not cached
    run(f.m->set_deck_title(1, prolink::TrackRef{7}, "T"));
    run(f.m->handle_cdj_waveform(1, prolink::TrackRef{7}, 1, Bytes(225, 31)));
    EXPECT_FALSE(f.m->has_cache("T"));
    EXPECT_EQ(f.handed_count("waveform"), 1u);
    EXPECT_NE(f.events[0].find("225 columns, 1B/col, 1.5s"), std::string::npos);
    // switch on with a final cache file: the cached one is re-sent instead
    {
      std::ofstream out(f.m->cache_path("T"), std::ios::binary);
      out << "final";
    }
    // Written behind the manager's back: seen once looked at again.
    EXPECT_TRUE(f.m->has_cache("T"));
    run(f.m->handle_cdj_waveform(1, prolink::TrackRef{7}, 1, Bytes(150, 30)));
    ASSERT_EQ(f.handed_count("waveform"), 2u);
    EXPECT_EQ(f.handed.back().bytes, (Bytes{'f', 'i', 'n', 'a', 'l'}));
  }
}

TEST(WaveformManager, PreviewColoursTheWaveformOfItsTrack) {
  ManagerFixture f(true);
  run(f.m->set_deck_title(1, prolink::TrackRef{7}, "T"));
  run(f.m->handle_cdj_wave_preview(1, prolink::TrackRef{0}, Bytes(12, 9)));  // track id 0: nothing
  run(f.m->handle_cdj_wave_preview(1, prolink::TrackRef{7}, Bytes{1, 2}));   // shorter than a column: nothing
  EXPECT_TRUE(f.events.empty());
  run(f.m->handle_cdj_waveform(1, prolink::TrackRef{7}, 1, Bytes(150, 31)));
  run(f.m->handle_cdj_wave_preview(1, prolink::TrackRef{7}, Bytes{0, 128, 100, 0, 0, 0}));
  EXPECT_EQ(f.events[f.events.size() - 4], "Color preview stored for deck 1 track 7 (1 columns)");
  EXPECT_EQ(f.events[f.events.size() - 3], "Re-rendering deck 1 track 7 waveform with color preview");
  ASSERT_EQ(f.handed_count("waveform"), 2u);
  const auto& coloured = f.handed.back().bytes;
  const std::size_t colours_at = 32 + 2 * 356;
  EXPECT_EQ(coloured[colours_at], 255);
  EXPECT_EQ(coloured[colours_at + 1], 0);
  EXPECT_EQ(coloured[colours_at + 2], 0);
}

// The waveform's task and the preview's task of one deck run in parallel.
// Here the uncoloured conversion is held just before it hands over, while
// the preview's task has every chance to overtake it: the QTN and the cache
// must still end with the coloured waveform.
TEST(WaveformManager, TheColouredWaveformIsLastWhicheverTaskFinishesFirst) {
  using namespace std::chrono_literals;
  ManagerFixture f(false);
  run(f.m->set_deck_title(1, prolink::TrackRef{7}, "T"));
  const Bytes player_waveform(150, 31), preview{0, 128, 100, 0, 0, 0};
  std::atomic<bool> held{false}, preview_stored{false};
  f.on_event_hook = [&](const std::string& e) {
    if (e.starts_with("Color preview stored")) preview_stored = true;
    if (!e.starts_with("Converting CDJ waveform") || !e.ends_with("color=blue/white)")) return;
    held = true;
    while (!preview_stored) std::this_thread::sleep_for(1ms);
    // Give the preview's task the time to hand over first, if it may.
    for (int i = 0; i < 300 && f.handed_count("waveform") == 0; ++i) std::this_thread::sleep_for(1ms);
  };
  asio::thread_pool pool(2);
  auto waveform_done = asio::co_spawn(
      pool, f.m->handle_cdj_waveform(1, prolink::TrackRef{7}, 1, player_waveform), asio::use_future);
  while (!held) std::this_thread::sleep_for(1ms);
  auto preview_done =
      asio::co_spawn(pool, f.m->handle_cdj_wave_preview(1, prolink::TrackRef{7}, preview), asio::use_future);
  waveform_done.get();
  preview_done.get();
  pool.join();

  const Bytes coloured = waveform::write_binary(
      waveform::convert_cdj_waveform(1, player_waveform, waveform::decode_preview_rgb(preview)));
  ASSERT_FALSE(f.handed.empty());
  EXPECT_EQ(f.handed.back().bytes, coloured);
  std::ifstream in(f.m->cache_path("T"), std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), coloured);
}

}  // namespace
