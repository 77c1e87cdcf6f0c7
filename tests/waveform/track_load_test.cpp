// The track-load road against the in-process NFS fixture, and the StageLinQ hand-over.

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cmath>
#include <future>

#include "manager_fixture.h"
#include "medium_fixture.h"
#include "prolink/deck_model.h"
#include "rt/rwlock.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace waveform_test;

TEST(TrackLoad, FindsTheFileByTitleAnalysesCachesAndSendsWithReplace) {
  Medium medium;
  medium.fs->add_file("/C/Contents/Artist/Song Title.wav", sine_wav());
  ManagerFixture f(true, medium.options());
  run(f.m->set_deck_title(2, prolink::TrackRef{41, 0, 3}, "Song Title"));
  ASSERT_TRUE(run(f.m->try_begin_in_flight(prolink::TrackRef{41, 0, 3})));
  run(f.m->handle_track_load("10.0.0.1", "Song Title", prolink::TrackRef{41, 0, 3}));
  EXPECT_TRUE(f.m->has_cache("Song Title"));
  ASSERT_EQ(f.handed_count("waveform"), 1u);
  EXPECT_TRUE(f.handed.back().replace);
  EXPECT_EQ(f.handed.back().key, qtn::track_key("Song Title"));
  // 22050 samples at 124 per column.
  EXPECT_EQ(f.handed.back().bytes.size(), 32u + 5 * 178);
  EXPECT_EQ(run(f.m->backoff_entry(prolink::TrackRef{41, 0, 3})), std::nullopt);
  EXPECT_TRUE(run(f.m->try_begin_in_flight(prolink::TrackRef{41, 0, 3})));  // the in-flight mark is gone
  const std::vector<std::string> expected_order = {
      "Connecting to CDJ at 10.0.0.1 for track 41...",
      "Mounted /C/ on 10.0.0.1",
      "No PDB on 10.0.0.1/C/, will scan filesystem",
      "Matched: /Contents/Artist/Song Title.wav",
      "Waveform generated for track 41",
  };
  std::size_t at = 0;
  for (const auto& e : f.events)
    if (at < expected_order.size() && e == expected_order[at]) ++at;
  EXPECT_EQ(at, expected_order.size());
  // A second generation of the cached title finds the file and contacts no player.
  run(f.m->handle_track_load("10.0.0.1", "Song Title", prolink::TrackRef{41, 0, 3}));
  EXPECT_EQ(medium.connects, 1);
}

struct FailureCase {
  std::string name;
  std::uint8_t slot;
  std::string title;
  bool crash;
  std::string error_part;
  // How the status line ends: a file that a complete walk did not find waits for another medium.
  std::string ending = "(backing off 60s)";
};

TEST(TrackLoad, FailuresBackOffOrNeverRetry) {
  const std::vector<FailureCase> cases = {
      {"no file", 3, "Missing Track", false, "could not locate audio file (track 7, title \"Missing Track\")",
       "(not trying again until the medium changes)"},
      {"slot without export", 1, "Song", false, "could not mount  on 10.0.0.1 (media removed?)"},
      {"SD card mounts only /B/", 2, "Song", false, "could not locate audio file (track 7, title \"Song\")",
       "(not trying again until the medium changes)"},
      {"decoder crash", 3, "Song", true, "audio decoder crashed"},
  };
  for (const auto& c : cases) {
    Medium medium;
    medium.fs->add_file("/C/Song.wav", sine_wav(2000));
    waveform::GenerateOptions analysis;
    if (c.crash) analysis.inside_decoder = [] { throw std::runtime_error("injected"); };
    ManagerFixture f(true, medium.options(analysis));
    test_support::LogCapture logs;
    run(f.m->set_deck_title(1, prolink::TrackRef{7, 0, c.slot}, c.title));
    ASSERT_TRUE(run(f.m->try_begin_in_flight(prolink::TrackRef{7, 0, c.slot})));
    run(f.m->handle_track_load("10.0.0.1", c.title, prolink::TrackRef{7, 0, c.slot}));
    EXPECT_FALSE(f.m->has_cache(c.title)) << c.name;
    EXPECT_TRUE(run(f.m->try_begin_in_flight(prolink::TrackRef{7, 0, c.slot}))) << c.name;
    EXPECT_EQ(run(f.m->in_no_retry_titles(c.title)), c.crash) << c.name;
    EXPECT_EQ(run(f.m->backoff_entry(prolink::TrackRef{7, 0, c.slot})).has_value(), !c.crash) << c.name;
    if (c.crash) {
      EXPECT_TRUE(logs.contains("(not retrying this file)")) << c.name;
    } else {
      ASSERT_FALSE(f.events.empty());
      EXPECT_NE(f.events.back().find(c.error_part), std::string::npos) << c.name << ": " << f.events.back();
      EXPECT_TRUE(f.events.back().ends_with(c.ending)) << c.name << ": " << f.events.back();
    }
  }
}

// A failure's back-off entry is made while the track is still in flight, so
// no gate can start the same generation in between. The clock is read for
// that entry only; at that moment the in-flight mark must still be there.
TEST(TrackLoad, TheBackOffEntryIsMadeBeforeTheInFlightMarkGoes) {
  struct ProbeClock final : rt::Clock {
    std::function<void()> on_now;
    rt::Instant now() const override {
      if (on_now) on_now();
      return rt::Instant{} + std::chrono::hours(1);
    }
  };
  auto clock = std::make_shared<ProbeClock>();
  Medium medium;  // an empty medium: the track is nowhere
  auto options = medium.options();
  options.clock = clock;
  ManagerFixture f(true, std::move(options));
  std::vector<bool> in_flight_when_read;
  clock->on_now = [&] {
    in_flight_when_read.push_back(!run(f.m->try_begin_in_flight(prolink::TrackRef{7, 0, 3})));
  };
  run(f.m->set_deck_title(1, prolink::TrackRef{7, 0, 3}, "Nowhere"));
  ASSERT_TRUE(run(f.m->try_begin_in_flight(prolink::TrackRef{7, 0, 3})));
  run(f.m->handle_track_load("10.0.0.1", "Nowhere", prolink::TrackRef{7, 0, 3}));
  EXPECT_EQ(in_flight_when_read, std::vector<bool>{true});
  EXPECT_TRUE(run(f.m->backoff_entry(prolink::TrackRef{7, 0, 3})).has_value());
}

// Ids are per medium: two decks that hold id 5 from different media (another
// player's USB, the deck's own SD card) hold two tracks. One whose file is
// missing backs off only itself, and a generation for id 5 on a medium no
// deck holds is stale although id 5 is loaded elsewhere.
TEST(TrackLoad, TheSameIdOnOtherMediaIsAnotherTrack) {
  Medium medium;
  medium.fs->add_file("/C/Here Track.wav", sine_wav(4000));
  medium.fs->add_file("/B/SD Track.wav", sine_wav(4000));
  ManagerFixture f(true, medium.options());
  const prolink::TrackRef gone{5, 1, 3}, here{5, 2, 3}, sd{5, 2, 2}, elsewhere{5, 4, 3};
  run(f.m->set_deck_title(1, gone, "Gone Track"));
  run(f.m->set_deck_title(2, here, "Here Track"));
  run(f.m->set_deck_title(3, sd, "SD Track"));
  for (const auto& t : {gone, here, sd}) ASSERT_TRUE(run(f.m->try_begin_in_flight(t)));
  EXPECT_FALSE(run(f.m->try_begin_in_flight(gone))) << "in flight until its load ends";

  run(f.m->handle_track_load("10.0.0.1", "Gone Track", gone));
  EXPECT_TRUE(run(f.m->backoff_entry(gone)).has_value());
  for (const auto& t : {here, sd}) EXPECT_FALSE(run(f.m->backoff_entry(t)).has_value());
  run(f.m->handle_track_load("10.0.0.2", "Here Track", here));
  run(f.m->handle_track_load("10.0.0.2", "SD Track", sd));
  EXPECT_TRUE(f.m->has_cache("Here Track"));
  EXPECT_TRUE(f.m->has_cache("SD Track"));
  EXPECT_TRUE(run(f.m->backoff_entry(gone)).has_value()) << "a success elsewhere clears no other back-off";

  const int connects = medium.connects;
  run(f.m->handle_track_load("10.0.0.4", "Elsewhere", elsewhere));
  EXPECT_EQ(medium.connects, connects);
  EXPECT_NE(std::find(f.events.begin(), f.events.end(),
                      "Waveform failed for track 5: track 5 no longer loaded — skipping stale generation"),
            f.events.end());
  EXPECT_FALSE(run(f.m->backoff_entry(elsewhere)).has_value()) << "a stopped generation sets no back-off";
}

TEST(TrackLoad, AStaleTrackEndsBeforeAnyTraffic) {
  Medium medium;
  ManagerFixture f(true, medium.options());
  run(f.m->set_deck_title(1, prolink::TrackRef{8, 0, 3}, "Now Playing"));
  run(f.m->handle_track_load("10.0.0.1", "Old", prolink::TrackRef{7, 0, 3}));
  EXPECT_EQ(medium.connects, 0);
  EXPECT_NE(f.events.back().find("track 7 no longer loaded — skipping stale generation"), std::string::npos);
  EXPECT_FALSE(run(f.m->backoff_entry(prolink::TrackRef{7, 0, 3})).has_value());
}

// A generation that ends by an exception (an allocation refused under a
// memory limit, say) still releases its track's in-flight mark, so the track
// is tried again after its back-off instead of never.
TEST(TrackLoad, AGenerationThatThrowsReleasesItsInFlightMark) {
  waveform::ManagerOptions options;
  options.connect = [](std::string) -> asio::awaitable<std::expected<nfs::NfsClient, std::string>> {
    throw std::bad_alloc();
    co_return std::unexpected(std::string());
  };
  ManagerFixture f(true, std::move(options));
  const prolink::TrackRef track{7, 0, 3};
  run(f.m->set_deck_title(1, track, "Song"));
  ASSERT_TRUE(run(f.m->try_begin_in_flight(track)));
  EXPECT_NO_THROW(run(f.m->handle_track_load("10.0.0.1", "Song", track)));
  EXPECT_TRUE(run(f.m->try_begin_in_flight(track))) << "the in-flight mark is gone";
  EXPECT_TRUE(run(f.m->backoff_entry(track)).has_value()) << "it waits its 60 s like any failure";
  ASSERT_FALSE(f.events.empty());
  EXPECT_TRUE(f.events.back().starts_with("Waveform failed for track 7: ")) << f.events.back();
  EXPECT_TRUE(f.events.back().ends_with("(backing off 60s)")) << f.events.back();
}

// The medium is taken out and put back between two loads: the walked list's
// handles are stale. The failed download backs off, and the next attempt walks
// the medium again instead of failing on the same handle for the whole run.
TEST(TrackLoad, AFailedDownloadOfAListedFileWalksTheMediumAgain) {
  Medium medium;
  for (const auto* name : {"/C/First.wav", "/C/Second.wav"}) medium.fs->add_file(name, sine_wav(2000));
  ManagerFixture f(true, medium.options());
  run(f.m->set_deck_title(1, prolink::TrackRef{1, 0, 3}, "First"));
  run(f.m->handle_track_load("10.0.0.1", "First", prolink::TrackRef{1, 0, 3}));
  ASSERT_TRUE(f.m->has_cache("First"));

  // The listed file still resolves, but its handle is stale by the time it is read.
  nfs_fixture::FaultPlan stale_read;
  stale_read.read_error_offset = 0;
  medium.core = std::make_shared<nfs_fixture::FixtureCore>(medium.fs, stale_read, 2049);
  run(f.m->set_deck_title(1, prolink::TrackRef{2, 0, 3}, "Second"));
  run(f.m->handle_track_load("10.0.0.1", "Second", prolink::TrackRef{2, 0, 3}));
  ASSERT_FALSE(f.m->has_cache("Second"));
  EXPECT_EQ(f.events.back(), "Waveform failed for track 2: read at offset 0: read failed (backing off 60s)");

  medium.core = std::make_shared<nfs_fixture::FixtureCore>(medium.fs, nfs_fixture::FaultPlan{}, 2049);
  run(f.m->handle_track_load("10.0.0.1", "Second", prolink::TrackRef{2, 0, 3}));  // after the back-off
  EXPECT_TRUE(f.m->has_cache("Second"));
  EXPECT_EQ(
      std::count(f.events.begin(), f.events.end(), "Scanning filesystem on 10.0.0.1/C/ for audio files..."),
      2);
}

std::shared_ptr<rt::RwLocked<prolink::ObserverState>> model_with(std::uint8_t deck, std::string title,
                                                                 std::string path, std::uint32_t track_id) {
  auto state = std::make_shared<rt::RwLocked<prolink::ObserverState>>();
  auto w = state->write();
  prolink::DeckState d;
  d.player = deck;
  d.title = std::move(title);
  d.play_status = std::move(path);
  d.track_id = track_id;
  w->decks[deck] = d;
  return state;
}

TEST(AudioHandOver, Table) {
  const std::string path = "/media/USB/Music/Artist - Song.wav";
  {  // analysed under the deck's own track id and cached, then re-sent from the cache
    ManagerFixture f(true);
    auto state = model_with(3, "Song", path, 0xabcdef);
    run(f.m->handle_audio_bytes(state, {3, "Song", path, rt::GrowBuffer::copy_of(sine_wav(4000))}));
    EXPECT_TRUE(f.m->has_cache("Song"));
    EXPECT_EQ(f.handed_count("waveform"), 1u);
    EXPECT_TRUE(run(f.m->try_begin_in_flight(prolink::TrackRef{0xabcdef})));
    EXPECT_NE(std::find(f.events.begin(), f.events.end(),
                        "Generating waveform from audio for \"Song\" (8044 bytes, Artist - Song.wav)"),
              f.events.end());
    run(f.m->handle_audio_bytes(state, {3, "Song", path, rt::GrowBuffer::copy_of(sine_wav(4000))}));
    EXPECT_NE(std::find(f.events.begin(), f.events.end(), "Waveform already cached for \"Song\", sending"),
              f.events.end());
    EXPECT_EQ(f.handed_count("waveform"), 1u);  // the same bytes again: a duplicate
  }
  {  // the deck moved on to another track: the bytes are not cached under its title
    ManagerFixture f(true);
    auto state = model_with(3, "Next Song", "/media/USB/next.wav", 5);
    run(f.m->handle_audio_bytes(state, {3, "Song", path, rt::GrowBuffer::copy_of(sine_wav(4000))}));
    EXPECT_FALSE(f.m->has_cache("Next Song"));
    EXPECT_FALSE(f.m->has_cache("Song"));
    EXPECT_EQ(f.handed_count("waveform"), 0u);
  }
  {  // the same title, but the deck now plays another file: dropped too
    ManagerFixture f(true);
    auto state = model_with(3, "Song", "/media/USB/Other/Song.wav", 5);
    run(f.m->handle_audio_bytes(state, {3, "Song", path, rt::GrowBuffer::copy_of(sine_wav(4000))}));
    EXPECT_FALSE(f.m->has_cache("Song"));
    EXPECT_EQ(f.handed_count("waveform"), 0u);
  }
  {  // a deck the model does not know, with a recorded title: analysed under it, named "track.mp3"
    ManagerFixture f(true);
    run(f.m->set_deck_title(5, prolink::TrackRef{3}, "Recorded"));
    auto state = std::make_shared<rt::RwLocked<prolink::ObserverState>>();
    run(f.m->handle_audio_bytes(state, {5, "Recorded", path, rt::GrowBuffer::copy_of(sine_wav(4000))}));
    EXPECT_NE(std::find(f.events.begin(), f.events.end(),
                        "Generating waveform from audio for \"Recorded\" (8044 bytes, track.mp3)"),
              f.events.end());
    EXPECT_TRUE(f.m->has_cache("Recorded"));
    EXPECT_EQ(f.handed_count("waveform"), 1u);
  }
  {  // a deck the model does not know and no title: one line, nothing else
    ManagerFixture f(true);
    auto state = std::make_shared<rt::RwLocked<prolink::ObserverState>>();
    run(f.m->handle_audio_bytes(state, {9, "", "", rt::GrowBuffer::copy_of(sine_wav(100))}));
    EXPECT_EQ(f.events, (std::vector<std::string>{"Audio bytes received for deck 9 but no title set"}));
  }
  {  // undecodable bytes: the analysis error, no cache
    ManagerFixture f(true);
    auto state = model_with(4, "Broken", "/media/USB/broken.wav", 1);
    run(f.m->handle_audio_bytes(
        state, {4, "Broken", "/media/USB/broken.wav", rt::GrowBuffer::copy_of(Bytes(1000, 7))}));
    EXPECT_FALSE(f.m->has_cache("Broken"));
    EXPECT_TRUE(f.events.back().starts_with("Waveform generation failed for \"Broken\": "))
        << f.events.back();
  }
}

// The hand-over waits for its analysis without holding the runtime's only
// worker: work posted after it runs while the analysis is still going.
TEST(AudioHandOver, TheAnalysisLeavesAOneThreadRuntimeFree) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> worker_was_free{false};
  waveform::ManagerOptions options;
  options.analysis.inside_decoder = [released, &worker_was_free] {
    // Bounded, so that a runtime held by the analysis fails the test instead of hanging it.
    if (released.wait_for(test_support::patient(std::chrono::seconds(10))) == std::future_status::ready)
      worker_was_free = true;
  };
  ManagerFixture f(true, std::move(options));
  auto state = model_with(3, "Song", "/media/USB/Song.wav", 5);
  asio::io_context io;
  asio::co_spawn(io,
                 f.m->handle_audio_bytes(
                     state, {3, "Song", "/media/USB/Song.wav", rt::GrowBuffer::copy_of(sine_wav(4000))}),
                 asio::detached);
  asio::post(io, [&] { release.set_value(); });
  io.run();
  EXPECT_TRUE(worker_was_free);
  EXPECT_TRUE(f.m->has_cache("Song"));
}

}  // namespace
