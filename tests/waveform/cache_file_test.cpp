// The cache folder holds only our own files: what else sits at a cache path
// is neither followed, waited on, read whole nor sent, and does not stand in
// for the waveform; temporary files of interrupted writes are swept.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "manager_fixture.h"

namespace {

using namespace waveform_test;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(WaveformCacheFile, OnlyARegularFileOfOurOwnIsSentOrCounts) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& cache_file, const fs::path& outside)> make;
    bool cached;
    std::string failure;  // the read error after "Failed to read cache for sending: "
  };
  const std::vector<Case> cases = {
      {"a regular file", [](const fs::path& p, const fs::path&) { write_text(p, "wave"); }, true, ""},
      {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
       "not a regular file"},
      {"a link to another file",
       [](const fs::path& p, const fs::path& outside) {
         write_text(outside, "a 23-byte text file....");
         fs::create_symlink(outside, p);
       },
       false, "not a regular file"},
      {"a dangling link", [](const fs::path& p, const fs::path& outside) { fs::create_symlink(outside, p); },
       false, "not a regular file"},
      {"a directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, false,
       "not a regular file"},
      {"a file larger than any waveform",
       [](const fs::path& p, const fs::path&) {
         write_text(p, "");
         fs::resize_file(p, waveform::kMaxWaveformBytes + 1);
       },
       true, fmt::format("larger than {} bytes", waveform::kMaxWaveformBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerFixture f;
    const std::string title = "Song";
    const fs::path file = f.m->cache_path(title);
    c.make(file, f.dir / "outside.txt");
    EXPECT_EQ(f.m->has_cache(title), c.cached);
    run(f.m->set_deck_title(1, prolink::TrackRef{5}, title));
    // The request path reads only what has_cache admits; send_cached itself
    // refuses anything else too.
    (void)run(f.m->handle_request(1));
    run(f.m->send_cached(title, qtn::track_key(title), false));
    if (c.failure.empty()) {
      ASSERT_EQ(f.handed_count("waveform"), 1u) << "sent once, the second hand-over is a duplicate";
      EXPECT_EQ(f.handed[0].bytes, (Bytes{'w', 'a', 'v', 'e'}));
      continue;
    }
    EXPECT_EQ(f.handed_count("waveform"), 0u);
    EXPECT_EQ(f.events.back(), "Failed to read cache for sending: " + c.failure);
    // What is not ours does not keep the title from a waveform: a player's
    // waveform is cached in its place and sent.
    if (c.cached) continue;
    run(f.m->handle_cdj_waveform(1, prolink::TrackRef{5}, 1, Bytes(300, 31)));
    EXPECT_TRUE(f.m->has_cache(title)) << f.events.back();
    EXPECT_EQ(f.handed_count("waveform"), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  }
}

// The QTN asking again and again while a long waveform is on its way: one
// send per key in flight, one more after it for all the requests meanwhile,
// both of the same bytes in memory.
TEST(WaveformCacheFile, RequestsDuringASendJoinIt) {
  waveform::ManagerOptions options;
  options.request_gap = std::chrono::milliseconds(0);  // the join alone; the gap has tests of its own
  ManagerFixture f(false, std::move(options));
  f.hold_sends = true;
  write_text(f.m->cache_path("Long"), std::string(100000, 'w'));
  run(f.m->set_deck_title(1, prolink::TrackRef{5}, "Long"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(run(f.m->handle_request(1)));
  ASSERT_EQ(f.handed_count("waveform"), 1u) << "one send in flight";
  f.handed[0].done(true);
  ASSERT_EQ(f.handed_count("waveform"), 2u) << "one more for the requests that came meanwhile";
  EXPECT_EQ(f.handed[1].shared.get(), f.handed[0].shared.get()) << "the same bytes, not a copy";
  EXPECT_EQ(f.handed[1].bytes.size(), 100000u);
  f.handed[1].done(true);
  EXPECT_EQ(f.handed_count("waveform"), 2u);
  // Later requests are served as before.
  EXPECT_TRUE(run(f.m->handle_request(1)));
  EXPECT_EQ(f.handed_count("waveform"), 3u);
  // A new waveform for the key while one is in flight goes after it, the newest only.
  f.m->emit_waveform(qtn::track_key("Long"), Bytes{1}, true);
  f.m->emit_waveform(qtn::track_key("Long"), Bytes{2}, true);
  EXPECT_EQ(f.handed_count("waveform"), 3u);
  f.handed[2].done(true);
  ASSERT_EQ(f.handed_count("waveform"), 4u);
  EXPECT_EQ(f.handed[3].bytes, Bytes{2});
  EXPECT_TRUE(f.handed[3].replace);
  f.handed[3].done(true);
}

TEST(WaveformCacheFile, StaleTemporariesOfOurWritesAreSweptAtCreation) {
  char tmpl[] = "/tmp/wf_sweep_test.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  const std::string key = qtn::track_key("A");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  auto make = [&](const std::string& name, bool is_old) {
    write_text(cache / name, "partial");
    if (is_old) fs::last_write_time(cache / name, old);
  };
  make(key + ".rwf.Ab3xYz", true);                  // swept
  make(qtn::track_key("B") + ".rwf.000000", true);  // swept
  make(key + ".rwf.Zz9Qq1", false);                 // a write still running
  make(key + ".rwf", true);                         // a cache file
  make("settings.json.Ab3xYz", true);               // not a cache file's temporary
  make(key + ".rwf.Ab3xY", true);                   // not the temporary pattern
  write_text(dir / "elsewhere", "not ours");
  fs::last_write_time(dir / "elsewhere", old);
  fs::create_symlink(dir / "elsewhere", cache / (key + ".rwf.Link00"));  // a link, never followed
  fs::create_directory(cache / (key + ".rwf.Dir000"));
  fs::last_write_time(cache / (key + ".rwf.Dir000"), old);

  auto m = waveform::WaveformManager::create(cache.string(), {});
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(cache)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{key + ".rwf.Zz9Qq1", key + ".rwf", "settings.json.Ab3xYz",
                                         key + ".rwf.Ab3xY", key + ".rwf.Link00", key + ".rwf.Dir000"}));
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
  fs::remove_all(dir);
}

}  // namespace
