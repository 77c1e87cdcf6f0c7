// The QTN asking for waveforms, often: a waveform's digest is taken once and
// off the runtime however often it is sent; a flood of requests sends a
// track's waveform at most once a gap, writes a bounded number of lines, and
// its last request is still answered.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "manager_fixture.h"
#include "rt/clock.h"

namespace {

using namespace waveform_test;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Replaces the file the way a cache write does: a new file renamed into place.
void replace_file(const fs::path& p, const Bytes& bytes) {
  fs::create_directories(p.parent_path());  // the manager makes it on its pool, maybe not yet
  const fs::path tmp = p.string() + ".new";
  std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  fs::rename(tmp, p);
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return b;
}

// The threads the manager's digests were computed on.
struct DigestThreads {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  void install(waveform::ManagerOptions& options) {
    options.waveform_digest = [this](std::span<const std::uint8_t> bytes) {
      {
        std::lock_guard lock(mu);
        threads.push_back(std::this_thread::get_id());
      }
      return waveform::digest_of(bytes);
    };
  }
  std::vector<std::thread::id> all() {
    std::lock_guard lock(mu);
    return threads;
  }
};

TEST(WaveformRequests, ADigestIsTakenOncePerWaveformAndOffTheRuntime) {
  asio::thread_pool pool(1);
  auto clock = std::make_shared<rt::ManualClock>();
  DigestThreads digests;
  waveform::ManagerOptions options;
  options.blocking = pool.get_executor();
  options.clock = clock;
  digests.install(options);
  ManagerFixture f(false, std::move(options));
  const fs::path file = f.m->cache_path("Song");
  replace_file(file, pattern(300000, 1));
  run(f.m->set_deck_title(1, prolink::TrackRef{5}, "Song"));
  // run() is the runtime here: the requests' own thread.
  const auto runtime = std::this_thread::get_id();
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(run(f.m->handle_request(1)));
    clock->advance(5s);  // each request after the last one's gap: each is sent
  }
  ASSERT_EQ(f.handed_count("waveform"), 6u);
  EXPECT_EQ(f.handed.back().bytes, pattern(300000, 1));
  auto threads = digests.all();
  EXPECT_EQ(threads.size(), 1u) << "one digest for six sends of one file";
  EXPECT_EQ(std::count(threads.begin(), threads.end(), runtime), 0) << "a digest taken on the runtime";

  // Another waveform at the path is another digest, and goes out whole.
  replace_file(file, pattern(300000, 2));
  EXPECT_TRUE(run(f.m->handle_request(1)));
  ASSERT_EQ(f.handed_count("waveform"), 7u);
  EXPECT_EQ(f.handed.back().bytes, pattern(300000, 2));
  threads = digests.all();
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), runtime), 0);
}

// Runs `io` until `done` holds; a generous limit only keeps a broken build from hanging.
bool drive_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.restart();
    io.run_for(2ms);
  }
  return true;
}

struct Flood {
  explicit Flood(bool hold_sends = false, std::chrono::milliseconds gap = kGap)
      : clock(std::make_shared<rt::ManualClock>()) {
    waveform::ManagerOptions options;
    options.clock = clock;
    options.request_gap = gap;
    f = std::make_unique<ManagerFixture>(false, std::move(options));
    f->hold_sends = hold_sends;
  }
  static constexpr auto kGap = 200ms;
  std::shared_ptr<rt::ManualClock> clock;
  std::unique_ptr<ManagerFixture> f;
  asio::io_context io;
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};

  // `n` requests at once for the deck, each on a task of its own.
  void requests(int n, std::uint8_t deck) {
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io,
          [](std::shared_ptr<waveform::WaveformManager> m, std::uint8_t d,
             Flood* self) -> asio::awaitable<void> {
            if (co_await m->handle_request(d))
              ++self->answered;
            else
              ++self->refused;
          }(f->m, deck, this),
          asio::detached);
    }
  }
  std::size_t sent() { return f->handed_count("waveform"); }
  std::size_t lines_about(std::uint8_t deck) {
    const std::string prefix = "Waveform request for deck " + std::to_string(deck) + ":";
    std::lock_guard lock(f->mu);
    return static_cast<std::size_t>(std::count_if(
        f->events.begin(), f->events.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
  }
};

TEST(WaveformRequests, AFloodSendsOnceAGapAndItsLastRequestIsAnswered) {
  Flood flood;
  auto& f = *flood.f;
  replace_file(f.m->cache_path("Song"), pattern(5000, 3));
  run(f.m->set_deck_title(1, prolink::TrackRef{5}, "Song"));
  const auto start = flood.clock->now();
  const auto sends_allowed = [&] {
    return 1 + static_cast<std::size_t>((flood.clock->now() - start) / Flood::kGap);
  };

  flood.requests(500, 1);
  ASSERT_TRUE(drive_until(flood.io, [&] { return flood.answered == 500; }));
  EXPECT_EQ(flood.sent(), 1u) << "the first request is answered at once, the rest wait for the gap";
  flood.clock->advance(Flood::kGap / 2);
  flood.requests(500, 1);
  ASSERT_TRUE(drive_until(flood.io, [&] { return flood.answered == 1000; }));
  EXPECT_LE(flood.sent(), sends_allowed());
  // The gap ends: the requests inside it get one send, of the same bytes.
  flood.clock->advance(Flood::kGap / 2);
  ASSERT_TRUE(drive_until(flood.io, [&] { return flood.sent() == 2; }));
  EXPECT_EQ(f.handed.back().bytes, pattern(5000, 3));
  EXPECT_FALSE(f.handed.back().replace);

  // Right after that send, more requests: one more send when the next gap ends, none before.
  flood.requests(300, 1);
  ASSERT_TRUE(drive_until(flood.io, [&] { return flood.answered == 1300; }));
  EXPECT_EQ(flood.sent(), 2u);
  flood.clock->advance(Flood::kGap);
  ASSERT_TRUE(drive_until(flood.io, [&] { return flood.sent() == 3; }));
  EXPECT_LE(flood.sent(), sends_allowed());
  EXPECT_EQ(flood.refused, 0);

  // A request after a quiet gap is answered at once.
  flood.clock->advance(Flood::kGap);
  EXPECT_TRUE(run(f.m->handle_request(1)));
  EXPECT_EQ(flood.sent(), 4u);
  EXPECT_LE(flood.lines_about(1), 8u) << "1,301 requests";
}

// Every line a request writes is rate-limited per deck and kind, and says
// how many like it were left out.
TEST(WaveformRequests, AFloodWritesABoundedNumberOfLinesPerDeckAndKind) {
  struct Case {
    const char* what;
    std::uint8_t deck;
    std::string line;  // the line's start
    bool answered;
  };
  const std::vector<Case> cases = {
      {"no title", 2, "Waveform request for deck 2: no track loaded", false},
      {"no cache file", 3, "Waveform request for deck 3: cache not ready for \"Not Yet\"", false},
      {"a send in flight", 1, "Waveform request for deck 1: sending \"Song\" again after the send in flight",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No gap: every request of deck 1 joins the send in flight at once.
    Flood flood(true, 0ms);
    auto& f = *flood.f;
    replace_file(f.m->cache_path("Song"), pattern(5000, 4));
    run(f.m->set_deck_title(1, prolink::TrackRef{5}, "Song"));
    run(f.m->set_deck_title(3, prolink::TrackRef{6}, "Not Yet"));
    // Deck 1's first send stays in flight, so its requests join it.
    EXPECT_TRUE(run(f.m->handle_request(1)));
    f.events.clear();
    const auto count = [&] {
      std::lock_guard lock(f.mu);
      return static_cast<std::size_t>(std::count_if(
          f.events.begin(), f.events.end(), [&](const std::string& e) { return e.starts_with(c.line); }));
    };
    for (int round = 0; round < 10; ++round) {
      const int before = flood.answered + flood.refused;
      flood.requests(200, c.deck);
      ASSERT_TRUE(drive_until(flood.io, [&] { return flood.answered + flood.refused == before + 200; }));
    }
    EXPECT_EQ(flood.answered, c.answered ? 2000 : 0);
    EXPECT_GE(count(), 1u);
    EXPECT_LE(flood.lines_about(c.deck), 6u) << "2,000 requests";
    // After the limiter's period the line comes again, with the count of those left out.
    flood.clock->advance(10s);
    f.events.clear();
    flood.requests(1, c.deck);
    ASSERT_TRUE(drive_until(flood.io, [&] { return flood.answered + flood.refused == 2001; }));
    ASSERT_EQ(count(), 1u);
    std::lock_guard lock(f.mu);
    const auto it = std::find_if(f.events.begin(), f.events.end(),
                                 [&](const std::string& e) { return e.starts_with(c.line); });
    ASSERT_NE(it, f.events.end());
    EXPECT_TRUE(it->ends_with("similar lines left out)")) << *it;
  }
}

}  // namespace
