// Blocking work of the manager (database parses, analyses, cache writes
// flushed to the disk) runs on the blocking pool, never on a runtime worker.
// The test is both: one io_context stands for the runtime and another for the
// pool, and it runs them by turns, one pool job at a time, noting after each
// turn what has happened, so it can tell on which side each step was taken.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "manager_fixture.h"
#include "medium_fixture.h"
#include "prolink/deck_model.h"
#include "qtn/messages.h"
#include "rt/runtime.h"
#include "rt/rwlock.h"
#include "rt/task.h"

namespace {

using namespace waveform_test;

struct Turn {
  bool pool = false;       // a pool job, else a runtime turn
  std::size_t events = 0;  // status lines so far
  bool cached = false;     // the cache file exists
};

struct Driven {
  asio::io_context runtime;
  asio::io_context pool;
  std::vector<Turn> turns;

  // Runs `work` to its end; `cached` tells whether the cache file exists.
  void drive(asio::awaitable<void> work, ManagerFixture& f, const std::function<bool()>& cached) {
    bool done = false;
    asio::co_spawn(runtime, std::move(work), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    auto note = [&](bool pool_turn) {
      std::lock_guard l(f.mu);
      turns.push_back({pool_turn, f.events.size(), cached()});
    };
    while (!done) {
      runtime.restart();
      const std::size_t ran = runtime.poll();
      note(false);
      pool.restart();
      const std::size_t jobs = pool.poll_one();
      if (jobs) note(true);
      // Work on a thread of its own (the hand-over's analysis) completes by itself.
      if (!ran && !jobs) std::this_thread::yield();
    }
  }

  // The turn in which the line first appeared.
  std::optional<Turn> turn_of(ManagerFixture& f, const std::string& line) {
    std::lock_guard l(f.mu);
    const auto it = std::find(f.events.begin(), f.events.end(), line);
    if (it == f.events.end()) return std::nullopt;
    const auto index = static_cast<std::size_t>(it - f.events.begin());
    for (const auto& t : turns)
      if (t.events > index) return t;
    return std::nullopt;
  }

  // The first turn after which the cache file exists.
  std::optional<Turn> first_cached() const {
    for (const auto& t : turns)
      if (t.cached) return t;
    return std::nullopt;
  }
};

TEST(BlockingPool, TheTrackLoadParsesAnalysesAndWritesOffTheRuntime) {
  Medium medium;
  medium.fs->add_file(kPdbFile, export_pdb({{41, "/Contents/Song.wav", "Song"}}));
  medium.fs->add_file("/C/Contents/Song.wav", sine_wav(4000));
  Driven d;
  auto options = medium.options();
  options.blocking = d.pool.get_executor();
  ManagerFixture f(true, std::move(options));
  run(f.m->set_deck_title(1, prolink::TrackRef{41, 0, 3}, "Song"));
  d.drive(f.m->handle_track_load("10.0.0.1", "Song", prolink::TrackRef{41, 0, 3}), f,
          [&] { return f.m->has_cache("Song"); });

  const auto processing = d.turn_of(f, "Processing export.pdb (8192 bytes)...");
  const auto processed = d.turn_of(f, "PDB processed: 1 tracks");
  ASSERT_TRUE(processing && processed);
  // The parse is a pool job between the two runtime turns.
  EXPECT_LT(processing->events, processed->events);
  const auto cached = d.first_cached();
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->pool);
}

TEST(BlockingPool, ThePlayerWaveformIsWrittenOffTheRuntime) {
  Driven d;
  waveform::ManagerOptions options;
  options.blocking = d.pool.get_executor();
  ManagerFixture f(false, std::move(options));  // switch off: the player's waveform is cached
  run(f.m->set_deck_title(2, prolink::TrackRef{5}, "Player Song"));
  const std::vector<std::uint8_t> detail(3 * 150, 0x25);
  d.drive(f.m->handle_cdj_waveform(2, prolink::TrackRef{5}, 3, detail), f,
          [&] { return f.m->has_cache("Player Song"); });
  const auto cached = d.first_cached();
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->pool);
  EXPECT_EQ(f.handed_count("waveform"), 1u);
}

// A long track's player waveform takes a large part of a second to convert:
// the conversion is a pool job of its own, before the one that writes the file.
TEST(BlockingPool, ThePlayerWaveformIsConvertedOffTheRuntime) {
  Driven d;
  waveform::ManagerOptions options;
  options.blocking = d.pool.get_executor();
  ManagerFixture f(false, std::move(options));
  run(f.m->set_deck_title(2, prolink::TrackRef{5}, "Player Song"));
  const std::vector<std::uint8_t> detail(3 * 150 * 60, 0x25);
  d.pool.poll();  // what setting the title left for the pool
  const auto file = f.dir / "cache" / (qtn::track_key("Player Song") + ".rwf");
  d.drive(f.m->handle_cdj_waveform(2, prolink::TrackRef{5}, 3, detail), f,
          [&] { return std::filesystem::exists(file); });
  std::size_t converting = 0;
  {
    std::lock_guard l(f.mu);
    const auto it = std::find_if(f.events.begin(), f.events.end(), [](const std::string& e) {
      return e.starts_with("Converting CDJ waveform");
    });
    ASSERT_NE(it, f.events.end());
    converting = static_cast<std::size_t>(it - f.events.begin());
  }
  const auto pool_job = std::find_if(d.turns.begin(), d.turns.end(),
                                     [&](const Turn& t) { return t.pool && t.events > converting; });
  ASSERT_NE(pool_job, d.turns.end());
  EXPECT_FALSE(pool_job->cached) << "the first pool job after the line converts; it does not write yet";
  const auto cached = d.first_cached();
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->pool);
  EXPECT_EQ(f.handed_count("waveform"), 1u);
}

TEST(BlockingPool, TheHandOverIsWrittenOffTheRuntime) {
  Driven d;
  waveform::ManagerOptions options;
  options.blocking = d.pool.get_executor();
  ManagerFixture f(true, std::move(options));
  auto state = std::make_shared<rt::RwLocked<prolink::ObserverState>>();
  {
    auto w = state->write();
    prolink::DeckState deck;
    deck.player = 3;
    deck.title = "Song";
    deck.play_status = "/media/USB/Song.wav";
    deck.track_id = 5;
    w->decks[3] = deck;
  }
  d.drive(f.m->handle_audio_bytes(
              state, {3, "Song", "/media/USB/Song.wav", rt::GrowBuffer::copy_of(sine_wav(4000))}),
          f, [&] { return f.m->has_cache("Song"); });
  const auto cached = d.first_cached();
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->pool);
  EXPECT_EQ(f.handed_count("waveform"), 1u);
}

// Whether the page holding `p` is mapped into the process at all.
bool mapped(const void* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char v = 0;
  return ::mincore(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / page * page), page, &v) ==
             0 ||
         errno != ENOMEM;
}

// A downloaded file that a hand-over drops is freed on the blocking pool, not
// on the runtime worker. The pool is held meanwhile, so that what waits for
// it shows. (An analysed file goes with the analysis, off the worker too.)
TEST(BlockingPool, ADroppedDownloadIsFreedOnThePool) {
  struct Case {
    const char* what;
    const char* title;      // the deck's title in the model
    const char* deck_path;  // and its file
  } cases[] = {
      {"the deck moved on to another file", "Song", "/media/USB/Other.wav"},
      {"no title for the deck", "", ""},
  };
  for (const auto& c : cases) {
    rt::Runtime runtime(1, 1);
    waveform::ManagerOptions options;
    options.blocking = runtime.blocking_executor();
    ManagerFixture f(true, std::move(options));
    auto state = std::make_shared<rt::RwLocked<prolink::ObserverState>>();
    {
      auto w = state->write();
      prolink::DeckState deck;
      deck.player = 3;
      deck.title = c.title;
      deck.play_status = c.deck_path;
      deck.track_id = 5;
      w->decks[3] = deck;
    }
    auto audio = rt::GrowBuffer::copy_of(Bytes(2u << 20, 7));
    const std::uint8_t* const at = audio.data();
    std::promise<void> hold;
    asio::post(runtime.blocking_executor(), [held = hold.get_future().share()] { held.wait(); });
    auto task =
        rt::spawn(runtime.executor(), "hand-over",
                  f.m->handle_audio_bytes(state, {3, "Song", "/media/USB/Song.wav", std::move(audio)}));
    ASSERT_TRUE(task.wait_for(std::chrono::seconds(30))) << c.what;
    EXPECT_TRUE(mapped(at)) << c.what << ": freed on the worker";
    hold.set_value();
    std::promise<void> after;
    asio::post(runtime.blocking_executor(), [&] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
    EXPECT_FALSE(mapped(at)) << c.what;
  }
}

}  // namespace
