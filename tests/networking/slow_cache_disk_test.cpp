// A slow cache disk against the runtime's one worker: the deck updates of six
// newly loaded decks, with every cache file call taking 300 ms; and the QTN
// asking for the waveforms of six decks again and again, in both protocols.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "bridge_support.h"
#include "networking/deck_update.h"
#include "networking/handlers.h"
#include "rt/grow.h"
#include "rt/runtime.h"
#include "support/wait.h"
#include "waveform/manager.h"

namespace {

using namespace networking;
using namespace bridge_support;

TEST(SlowCacheDisk, NoCacheFileCallRunsOnTheRuntimeWorker) {
  rt::Runtime runtime{1};
  std::promise<std::thread::id> worker_id;
  asio::post(runtime.executor(), [&] { worker_id.set_value(std::this_thread::get_id()); });
  const auto worker = worker_id.get_future().get();

  std::mutex mu;
  std::vector<std::thread::id> callers;
  waveform::ManagerOptions options;
  options.blocking = runtime.blocking_executor();
  options.before_cache_call = [&](const std::string&) {
    {
      std::lock_guard lock(mu);
      callers.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  char tmpl[] = "/tmp/slow_cache_disk.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  auto manager = waveform::WaveformManager::create((dir / "cache").string(), {}, std::move(options));
  manager->set_nfs_enabled(false);  // no player is asked: only the cache lookups matter here

  auto qtn = fake_qtn::FakeQtn::start().value();
  DeckUpdateContext ctx{runtime.executor(),
                        prolink::make_shared_state(),
                        qtn::QtnSender::new_with_multicast("127.0.0.1", qtn->port(), false).value(),
                        manager,
                        std::make_shared<MetaSentMap>(),
                        std::make_shared<TrackIdMap>(),
                        std::make_shared<MixerRoutingTable>(),
                        std::make_shared<rt::ManualClock>()};
  for (std::uint8_t n = 1; n <= 6; ++n) {
    auto s = ctx.state->write();
    auto& d = s->deck(n);
    d.ip = "169.254.1." + std::to_string(n);
    d.track_id = 100u + n;
    d.title = "Song " + std::to_string(n);
    d.artist = "Artist";
    d.track_slot = 3;
  }
  std::vector<rt::Task> tasks;
  for (std::uint8_t n = 1; n <= 6; ++n)
    tasks.push_back(rt::spawn(runtime.executor(), "on_deck_update", on_deck_update(ctx, n)));
  EXPECT_TRUE(qtn->wait_for(2, 6, std::chrono::seconds(30)));
  for (auto& t : tasks) EXPECT_TRUE(t.wait_for(test_support::patient(std::chrono::seconds(30))));

  std::lock_guard lock(mu);
  EXPECT_FALSE(callers.empty()) << "the titles were looked up";
  EXPECT_EQ(std::count(callers.begin(), callers.end(), worker), 0)
      << "cache file calls on the runtime worker";
  std::filesystem::remove_all(dir);
}

// Every request reads a cache file or joins a send; its file calls and the
// digests of what it reads all run on the blocking pool, as do those of a
// StageLinQ player's file whose waveform is cached already.
TEST(SlowCacheDisk, NoCacheFileCallOrDigestOfARequestRunsOnTheRuntimeWorker) {
  rt::Runtime runtime{1};
  std::promise<std::thread::id> worker_id;
  asio::post(runtime.executor(), [&] { worker_id.set_value(std::this_thread::get_id()); });
  const auto worker = worker_id.get_future().get();

  struct Threads {
    std::mutex mu;
    std::vector<std::thread::id> files, digests;
  };
  auto threads = std::make_shared<Threads>();
  waveform::ManagerOptions options;
  options.blocking = runtime.blocking_executor();
  options.request_gap = std::chrono::milliseconds(50);
  options.before_cache_call = [threads](const std::string&) {
    {
      std::lock_guard lock(threads->mu);
      threads->files.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  options.waveform_digest = [threads](std::span<const std::uint8_t> bytes) {
    {
      std::lock_guard lock(threads->mu);
      threads->digests.push_back(std::this_thread::get_id());
    }
    return waveform::digest_of(bytes);
  };
  char tmpl[] = "/tmp/slow_cache_disk.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto cache = dir / "cache";
  std::filesystem::create_directories(cache);
  auto qtn = fake_qtn::FakeQtn::start().value();
  auto sender = qtn::QtnSender::new_with_multicast("127.0.0.1", qtn->port(), false).value();
  auto manager = waveform::WaveformManager::create(
      cache.string(), make_waveform_callbacks(runtime.executor(), sender, runtime.blocking_executor()),
      std::move(options));
  manager->set_nfs_enabled(false);
  // Decks 1 to 3 have cache files, one of them large; 4 to 6 have none.
  for (std::uint8_t n = 1; n <= 3; ++n) {
    std::ofstream(manager->cache_path("Song " + std::to_string(n)), std::ios::binary)
        << std::string(n == 1 ? 300000 : 3000, static_cast<char>('a' + n));
  }
  const auto run_on_worker = [&](asio::awaitable<void> body) {
    EXPECT_TRUE(rt::spawn(runtime.executor(), "step", std::move(body)).wait_for(std::chrono::seconds(30)));
  };
  for (std::uint8_t n = 1; n <= 6; ++n) {
    run_on_worker(
        [](std::shared_ptr<waveform::WaveformManager> m, std::uint8_t deck) -> asio::awaitable<void> {
          co_await m->set_deck_title(deck, prolink::TrackRef{100u + deck}, "Song " + std::to_string(deck));
        }(manager, n));
  }
  std::vector<rt::Task> requests;
  for (int round = 0; round < 4; ++round) {
    for (std::uint8_t n = 1; n <= 6; ++n) {
      requests.push_back(rt::spawn(
          runtime.executor(), "request",
          [](std::shared_ptr<waveform::WaveformManager> m, std::uint8_t deck) -> asio::awaitable<void> {
            (void)co_await m->handle_request(deck);
          }(manager, n)));
    }
  }
  for (auto& t : requests) EXPECT_TRUE(t.wait_for(std::chrono::seconds(30)));
  // A StageLinQ player's file for a title cached already: its cached waveform is sent.
  auto state = prolink::make_shared_state();
  {
    auto s = state->write();
    auto& d = s->deck(2);
    d.title = "Song 2";
    d.play_status = "net://x/Engine Library/Song 2.mp3";
    d.track_id = 102;
  }
  waveform::TrackAudio audio;
  audio.deck = 2;
  audio.title = "Song 2";
  audio.path = "net://x/Engine Library/Song 2.mp3";
  const std::uint8_t some_audio[] = {1, 2, 3};
  audio.bytes = rt::GrowBuffer::copy_of(some_audio);
  run_on_worker([](std::shared_ptr<waveform::WaveformManager> m, prolink::SharedObserverState st,
                   waveform::TrackAudio a) -> asio::awaitable<void> {
    co_await m->handle_audio_bytes(std::move(st), std::move(a));
  }(manager, state, std::move(audio)));
  // The three cached decks reach the QTN, the large one too.
  EXPECT_TRUE(qtn->wait_until([](const auto& all) { return fake_qtn::assemble(all, "waveform").size() >= 3; },
                              std::chrono::seconds(30)));

  {
    std::lock_guard lock(threads->mu);
    EXPECT_FALSE(threads->files.empty());
    EXPECT_FALSE(threads->digests.empty());
    EXPECT_EQ(std::count(threads->files.begin(), threads->files.end(), worker), 0)
        << "cache file calls on the runtime worker";
    EXPECT_EQ(std::count(threads->digests.begin(), threads->digests.end(), worker), 0)
        << "digests on the runtime worker";
    // Reads of one file that start before its first digest is remembered each
    // take their own; what must not happen is a digest per request (twelve).
    EXPECT_LE(threads->digests.size(), 6u) << "a digest per cache file, not per request";
  }
  runtime.shutdown();
  std::filesystem::remove_all(dir);
}

}  // namespace
