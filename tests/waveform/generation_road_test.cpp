// The track-load road under a show's ordinary faults: a cache folder that
// cannot be written, a track that left its deck while it was being fetched,
// and a missing file on a large medium.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <filesystem>
#include <fstream>

#include "manager_fixture.h"
#include "medium_fixture.h"
#include "prolink/deck_model.h"
#include "rt/rwlock.h"

namespace {

using namespace waveform_test;
namespace fs = std::filesystem;

constexpr std::uint32_t kLookup = 4;
// A track on the USB medium (slot 3) of the player the test asks.
constexpr prolink::TrackRef usb(std::uint32_t id) { return {id, 0, 3}; }
constexpr std::uint32_t kRead = 6;

// The per-deck update's gate on a failed track: refused while fewer than 60
// whole seconds passed since the instant the back-off entry gives.
bool gate_refuses(waveform::WaveformManager& m, std::uint32_t track_id, rt::Instant now) {
  const auto at = run(m.backoff_entry(usb(track_id)));
  return at && !(now > *at && now - *at >= std::chrono::seconds(60));
}

std::size_t count_starting(const std::vector<std::string>& events, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.starts_with(prefix); }));
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Ways a cache file cannot be written that do not go away by themselves.
struct Blocked {
  std::string what;
  std::function<void(const fs::path& cache_dir, const fs::path& file)> block;
};
const std::vector<Blocked> kBlocked = {
    {"a folder that holds a file at the cache path",
     [](const fs::path&, const fs::path& file) {
       fs::create_directories(file);
       write_text(file / "x", "x");
     }},
    {"the cache folder is a file",
     [](const fs::path& dir, const fs::path&) {
       fs::remove_all(dir);
       write_text(dir, "x");
     }},
};

TEST(GenerationRoad, AFailedCacheWriteStillHandsTheWaveformOverAndIsNotFetchedAgain) {
  for (const auto& c : kBlocked) {
    SCOPED_TRACE(c.what);
    Medium medium;
    medium.fs->add_file("/C/Song Title.wav", sine_wav());
    auto options = medium.options();
    auto clock = std::make_shared<rt::ManualClock>();
    options.clock = clock;
    ManagerFixture f(true, std::move(options));
    c.block(f.dir / "cache", f.m->cache_path("Song Title"));
    run(f.m->set_deck_title(2, usb(41), "Song Title"));
    ASSERT_TRUE(run(f.m->try_begin_in_flight(usb(41))));
    run(f.m->handle_track_load("10.0.0.1", "Song Title", usb(41)));
    ASSERT_EQ(f.handed_count("waveform"), 1u);
    EXPECT_TRUE(f.handed[0].replace);
    EXPECT_EQ(f.handed[0].key, qtn::track_key("Song Title"));
    EXPECT_EQ(f.handed[0].bytes.size(), 32u + 5 * 178);
    EXPECT_EQ(count_starting(f.events, "Failed to cache waveform: "), 1u);
    // The QTN asking for it again is answered from memory.
    EXPECT_TRUE(run(f.m->handle_request(2)));
    ASSERT_EQ(f.handed_count("waveform"), 2u);
    EXPECT_EQ(f.handed[1].bytes, f.handed[0].bytes);
    EXPECT_FALSE(f.handed[1].replace);
    // Minutes later the deck's updates start no second download...
    clock->advance(std::chrono::minutes(10));
    EXPECT_TRUE(gate_refuses(*f.m, 41, clock->now()));
    // ...until the deck holds another track.
    run(f.m->set_deck_title(2, usb(42), "Next"));
    EXPECT_FALSE(gate_refuses(*f.m, 41, clock->now()));
  }
}

TEST(GenerationRoad, AnUndecodableFileIsNotFetchedAgainEveryMinute) {
  Medium medium;
  medium.fs->add_file("/C/Noise.wav", Bytes(3000, 7));
  auto options = medium.options();
  auto clock = std::make_shared<rt::ManualClock>();
  options.clock = clock;
  ManagerFixture f(true, std::move(options));
  run(f.m->set_deck_title(1, usb(9), "Noise"));
  ASSERT_TRUE(run(f.m->try_begin_in_flight(usb(9))));
  run(f.m->handle_track_load("10.0.0.1", "Noise", usb(9)));
  EXPECT_EQ(f.handed_count("waveform"), 0u);
  ASSERT_FALSE(f.events.empty());
  EXPECT_NE(f.events.back().find("analyze: probe error"), std::string::npos) << f.events.back();
  clock->advance(std::chrono::minutes(10));
  EXPECT_TRUE(gate_refuses(*f.m, 9, clock->now()));
}

TEST(GenerationRoad, AFailedCacheWriteOfAStageLinqFileStillHandsItOver) {
  for (const auto& c : kBlocked) {
    SCOPED_TRACE(c.what);
    ManagerFixture f(true);
    c.block(f.dir / "cache", f.m->cache_path("Song"));
    auto state = std::make_shared<rt::RwLocked<prolink::ObserverState>>();
    {
      auto w = state->write();
      prolink::DeckState d;
      d.player = 3;
      d.title = "Song";
      d.play_status = "/media/USB/Song.wav";
      d.track_id = 3;
      w->decks[3] = d;
    }
    run(f.m->handle_audio_bytes(state,
                                {3, "Song", "/media/USB/Song.wav", rt::GrowBuffer::copy_of(sine_wav(4000))}));
    ASSERT_EQ(f.handed_count("waveform"), 1u);
    EXPECT_FALSE(f.handed[0].replace);
    EXPECT_EQ(f.handed[0].bytes.size(), 32u + 5 * 33);
    EXPECT_EQ(count_starting(f.events, "Failed to cache waveform: "), 1u);
  }
}

// The deck moves on while the wrong track is on its way (to the right one,
// to one whose title is not known yet, or to no track): the wrong one's
// generation stops at its next step, frees the slot and earns no back-off, so
// the same track loaded again later is fetched at once.
TEST(GenerationRoad, AGenerationWhoseTrackLeftTheDeckStopsAtItsNextStep) {
  struct Case {
    std::string at;  // the status line after which the deck changes
    bool mid_download;
    prolink::TrackRef next;
    std::string next_title;
  };
  const std::vector<Case> cases = {
      {"Processing ", true, usb(8), "Right"},
      {"Downloaded ", false, usb(8), "Right"},
      {"Processing ", true, usb(8), ""},
      {"Processing ", true, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at + " -> " + std::to_string(c.next.id) + " " + c.next_title);
    Medium medium;
    medium.fs->add_file("/C/Wrong.wav", sine_wav(441000));  // 882 KB: over a hundred READs
    waveform::GenerateOptions analysis;
    std::atomic<int> analysed{0};
    analysis.inside_decoder = [&analysed] { ++analysed; };
    ManagerFixture f(true, medium.options(analysis));
    bool switched = false;
    f.on_event_hook = [&](const std::string& e) {
      if (switched || !e.starts_with(c.at)) return;
      switched = true;
      run(f.m->set_deck_title(1, c.next, c.next_title));
    };
    run(f.m->set_deck_title(1, usb(7), "Wrong"));
    ASSERT_TRUE(run(f.m->try_begin_in_flight(usb(7))));
    run(f.m->handle_track_load("10.0.0.1", "Wrong", usb(7)));
    ASSERT_TRUE(switched);
    EXPECT_EQ(analysed, 0);
    EXPECT_FALSE(f.m->has_cache("Wrong"));
    EXPECT_EQ(f.handed_count("waveform"), 0u);
    if (c.mid_download) {
      EXPECT_LT(medium.requests(kRead), 20u);
      EXPECT_EQ(count_starting(f.events, "Downloaded "), 0u);
    }
    ASSERT_FALSE(f.events.empty());
    EXPECT_NE(f.events.back().find("track 7 no longer loaded"), std::string::npos) << f.events.back();
    EXPECT_EQ(f.events.back().find("backing off"), std::string::npos) << f.events.back();
    EXPECT_EQ(run(f.m->backoff_entry(usb(7))), std::nullopt);
    EXPECT_TRUE(run(f.m->try_begin_in_flight(usb(7))));
  }
}

// A medium whose export lists the present track; the missing one is looked
// for by title among many files.
void fill_large_medium(nfs_fixture::FixtureFs& fs, std::uint32_t mtime = 0) {
  fs.add_file(kPdbFile, export_pdb({{2, "/Contents/Here.wav", "Here"}, {1, "/Contents/Gone.wav", "Gone"}}),
              mtime);
  fs.add_file("/C/Contents/Here.wav", sine_wav(2000));
  for (int d = 0; d < 6; ++d)
    for (int i = 0; i < 10; ++i)
      fs.add_file(fmt::format("/C/Music/D{}/T{:03}x.wav", d, d * 10 + i), sine_wav(50));
}

// The fallback walk of a missing track runs without the generation slot:
// another deck's present track is generated while it walks.
TEST(GenerationRoad, AWalkForAMissingFileDoesNotHoldTheSlotOtherDecksWaitFor) {
  Medium medium;
  fill_large_medium(*medium.fs);
  ManagerFixture f(true, medium.options());
  bool walking = false;
  bool other_done = false;
  f.on_event_hook = [&](const std::string& e) {
    if (walking || !e.starts_with("Scanning filesystem on ")) return;
    walking = true;
    // Bounded: a slot held by the walk would keep this generation waiting.
    asio::io_context io;
    asio::co_spawn(io, f.m->handle_track_load("10.0.0.1", "Here", usb(2)), asio::detached);
    io.run_for(std::chrono::seconds(10));
    other_done = f.m->has_cache("Here");
  };
  run(f.m->set_deck_title(1, usb(1), "Gone"));
  run(f.m->set_deck_title(2, usb(2), "Here"));
  ASSERT_TRUE(run(f.m->try_begin_in_flight(usb(1))));
  ASSERT_TRUE(run(f.m->try_begin_in_flight(usb(2))));
  run(f.m->handle_track_load("10.0.0.1", "Gone", usb(1)));
  ASSERT_TRUE(walking);
  EXPECT_TRUE(other_done);
}

// Each walk goes on where the last one spent its budget, so files late in
// walk order are found; a track in neither the export nor a complete walk
// waits until the medium changes.
TEST(GenerationRoad, AWalkGoesOnWhereTheLastStoppedAndAFullMissWaitsForAnotherMedium) {
  Medium medium;
  medium.timing.walk_budget = std::chrono::milliseconds(120);  // a dozen or so entries per walk
  fill_large_medium(*medium.fs);
  auto options = medium.options();
  auto clock = std::make_shared<rt::ManualClock>();
  options.clock = clock;
  ManagerFixture f(true, std::move(options));

  run(f.m->set_deck_title(1, usb(3), "T059x"));  // the last file the walk reaches
  int tries = 0;
  while (!f.m->has_cache("T059x") && tries < 12) {
    ++tries;
    run(f.m->handle_track_load("10.0.0.1", "T059x", usb(3)));
  }
  ASSERT_TRUE(f.m->has_cache("T059x")) << tries << " tries";
  // Each of the 72 entries is looked at once over all the walks; besides,
  // each try resolves the export and the found file is looked up again.
  EXPECT_LE(medium.requests(kLookup), 72u + 4u * static_cast<std::size_t>(tries + 1));

  run(f.m->set_deck_title(1, usb(1), "Gone"));
  run(f.m->handle_track_load("10.0.0.1", "Gone", usb(1)));
  ASSERT_FALSE(f.events.empty());
  EXPECT_NE(f.events.back().find("could not locate audio file"), std::string::npos) << f.events.back();
  clock->advance(std::chrono::hours(2));
  EXPECT_TRUE(gate_refuses(*f.m, 1, clock->now()));

  // Another medium in the player, with the file: a track loaded from it
  // notices the change, and the missing track may be tried again.
  auto other = std::make_shared<nfs_fixture::FixtureFs>();
  fill_large_medium(*other, 77);
  other->add_file("/C/Contents/Gone.wav", sine_wav(2000));
  medium.swap(other);
  run(f.m->set_deck_title(2, usb(2), "Here"));
  run(f.m->handle_track_load("10.0.0.1", "Here", usb(2)));
  EXPECT_FALSE(gate_refuses(*f.m, 1, clock->now()));
}

}  // namespace
