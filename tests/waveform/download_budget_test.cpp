// Six players loading at once: the track files in memory, the one being
// analysed included, stay within the download budget plus one file, and
// every player still gets its waveform.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "manager_fixture.h"
#include "medium_fixture.h"
#include "support/wait.h"

namespace {

using namespace waveform_test;

constexpr int kPlayers = 6;
constexpr std::uint32_t kRead = 6;

std::string host(int player) { return fmt::format("10.0.0.{}", player); }
std::string title(int player) { return fmt::format("Set {}", player); }
prolink::TrackRef usb(int player) { return {static_cast<std::uint32_t>(player), 0, 3}; }

// The bytes of the track files asked of all players so far.
std::size_t bytes_asked(const std::map<std::string, Medium>& media, std::size_t file_size) {
  std::size_t n = 0;
  for (const auto& [h, medium] : media)
    for (const auto& r : medium.core->log())
      if (r.program == 100003 && r.procedure == kRead && !r.dropped && r.offset < file_size)
        n += std::min<std::size_t>(r.count, file_size - r.offset);
  return n;
}

// The analyses run on a pool of the test's own that gets a turn only when
// nothing else can move: every download goes as far as it may before any
// analysis frees a file.
TEST(DownloadBudget, FilesHeldStayWithinTheBudgetAndOneFileWhateverTheNumberOfPlayers) {
  const Bytes wav = sine_wav(300000);
  const std::size_t size = wav.size();
  for (const std::size_t budget : {size / 2, 2 * size}) {
    SCOPED_TRACE(fmt::format("budget {} for files of {}", budget, size));
    std::map<std::string, Medium> media;
    for (int p = 1; p <= kPlayers; ++p) {
      Medium& medium = media[host(p)];
      medium.fs->add_file(fmt::format("/C/Contents/{}.wav", title(p)), wav);
      (void)medium.options();
    }
    asio::io_context io;
    asio::io_context pool;
    auto pool_work = asio::make_work_guard(pool);
    std::size_t most_held = 0;
    int analyses = 0;
    waveform::ManagerOptions options;
    options.blocking = pool.get_executor();
    options.download_budget = budget;
    options.connect = [&media](std::string h) -> asio::awaitable<std::expected<nfs::NfsClient, std::string>> {
      Medium& medium = media.at(h);
      auto transport = std::make_unique<nfs_fixture::FixtureTransport>(medium.core, medium.clock);
      co_return co_await nfs::NfsClient::connect(std::move(transport), h, medium.timing);
    };
    ManagerFixture f(true, std::move(options));
    f.on_event_hook = [&](const std::string& e) {
      if (!e.starts_with("Starting waveform generation for ")) return;
      // Every file analysed before this one has been freed; the others' bytes
      // are this file's and those of the downloads beside it.
      most_held = std::max(most_held, bytes_asked(media, size) - std::size_t(analyses) * size);
      ++analyses;
    };
    for (int p = 1; p <= kPlayers; ++p) {
      run(f.m->set_deck_title(static_cast<std::uint8_t>(p), usb(p), title(p)));
      ASSERT_TRUE(run(f.m->try_begin_in_flight(usb(p))));
    }
    for (int p = 1; p <= kPlayers; ++p)
      asio::co_spawn(io, f.m->handle_track_load(host(p), title(p), usb(p)), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + test_support::patient(std::chrono::seconds(60));
    while (f.handed_count("waveform") < kPlayers && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      if (io.poll() > 0) continue;
      if (pool.poll_one() > 0) continue;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(f.handed_count("waveform"), std::size_t(kPlayers));
    EXPECT_EQ(analyses, kPlayers);
    EXPECT_GT(most_held, 0u);
    EXPECT_LE(most_held, budget + size) << "files held while one was analysed";
    EXPECT_LE(f.m->download_budget().peak(), budget + size);
    EXPECT_EQ(f.m->download_budget().held(), 0u) << "an analysed file's bytes were not given back";
  }
}

// One large file that started first is downloaded and waits for its
// analysis: the five small files of the other players are fetched beside it
// meanwhile, not after it, while the files held stay within the bound.
TEST(DownloadBudget, FiveSmallFilesAreFetchedBesideALargeOneThatStartedFirst) {
  const Bytes large = sine_wav(200000), small = sine_wav(8000);
  // The large file holds more than half the budget; the five small ones fit in the half beside it.
  const std::size_t budget = large.size() + small.size() / 2;
  ASSERT_GT(large.size(), budget / 2);
  ASSERT_LE(5 * small.size(), budget / 2);
  std::map<std::string, Medium> media;
  for (int p = 1; p <= kPlayers; ++p) {
    Medium& medium = media[host(p)];
    medium.fs->add_file(fmt::format("/C/Contents/{}.wav", title(p)), p == 1 ? large : small);
    (void)medium.options();
  }
  // The analyses wait at this gate; the pool's other work goes on beside them.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  const auto open_gate = [&] {
    {
      std::lock_guard lock(gate_mu);
      gate_open = true;
    }
    gate_cv.notify_all();
  };
  // Opened on every way out, so that the pool's threads can end.
  struct Opener {
    std::function<void()> open;
    ~Opener() { open(); }
  };
  asio::io_context io;
  asio::thread_pool pool(2);
  const Opener opener{open_gate};
  waveform::ManagerOptions options;
  options.blocking = pool.get_executor();
  options.download_budget = budget;
  options.analysis.inside_decoder = [&] {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return gate_open; });
  };
  options.connect = [&media](std::string h) -> asio::awaitable<std::expected<nfs::NfsClient, std::string>> {
    Medium& medium = media.at(h);
    auto transport = std::make_unique<nfs_fixture::FixtureTransport>(medium.core, medium.clock);
    co_return co_await nfs::NfsClient::connect(std::move(transport), h, medium.timing);
  };
  ManagerFixture f(true, std::move(options));
  std::atomic<int> downloaded{0};
  f.on_event_hook = [&](const std::string& e) {
    if (e.starts_with("Downloaded ")) ++downloaded;
  };
  for (int p = 1; p <= kPlayers; ++p) {
    run(f.m->set_deck_title(static_cast<std::uint8_t>(p), usb(p), title(p)));
    ASSERT_TRUE(run(f.m->try_begin_in_flight(usb(p))));
  }
  const auto run_io_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::patient(std::chrono::seconds(20));
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      if (io.poll() > 0) continue;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
  };
  asio::co_spawn(io, f.m->handle_track_load(host(1), title(1), usb(1)), asio::detached);
  run_io_until([&] { return downloaded == 1; });
  ASSERT_EQ(downloaded, 1) << "the large file";
  for (int p = 2; p <= kPlayers; ++p)
    asio::co_spawn(io, f.m->handle_track_load(host(p), title(p), usb(p)), asio::detached);
  run_io_until([&] { return downloaded == kPlayers; });
  EXPECT_EQ(downloaded, kPlayers) << "small files held behind the large one";
  open_gate();
  run_io_until([&] { return f.handed_count("waveform") == kPlayers; });
  EXPECT_EQ(f.handed_count("waveform"), std::size_t(kPlayers));
  EXPECT_LE(f.m->download_budget().peak(), budget + large.size());
  EXPECT_EQ(f.m->download_budget().held(), 0u);
  pool.join();
}

}  // namespace
