// A slow cache disk against the runtime's one worker: the deck updates of six
// newly loaded decks, with every cache file call taking 300 ms.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "bridge_support.h"
#include "networking/deck_update.h"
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

}  // namespace
