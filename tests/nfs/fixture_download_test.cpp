// Downloads over real UDP sockets on loopback from the fixture server under
// each fault of its schedule: the file arrives byte-identical, or the call
// fails with the client's error text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "nfs_world.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using nfs_fixture::FaultPlan;
using nfs_test::run;

// Short periods keep the lossy cases quick; the rules are the same.
nfs::Timing fast_timing(std::uint16_t port) {
  // A lost READ goes out again after 30 ms, so about 33 re-sends fit into the 1 s that ends a
  // download without progress. The port is the one the fixture server reports, which takes the
  // place of the portmapper's 111.
  return nfs::Timing{.portmap_port = port,
                     .attempt_timeout = 150ms,
                     .retry_pause = 20ms,
                     .lookup_pause = 0ms,
                     .readdir_pause = 0ms,
                     .read_wait = 5ms,
                     .resend_after = 30ms,
                     .stall_after = 1s};
}

struct Fetch {
  std::expected<rt::GrowBuffer, std::string> data;
  nfs::Bytes content;
};

// Serves one file under the plan and fetches it in the order a caller needs: connect, mount,
// resolve, download. Each step returns its error text unchanged, so a test can tell from the text
// which step failed. The default 300000 bytes take at least 37 READs of up to 8192 bytes (36 full
// ones and one of 5088), far more than the six the client keeps in flight.
Fetch fetch_from_fixture(const FaultPlan& plan, std::size_t size = 300000) {
  auto fs = std::make_shared<nfs_fixture::FixtureFs>();
  auto content = nfs_test::pattern(size, 3);
  fs->add_file("/C/Contents/Artist/track.mp3", content);
  nfs_fixture::FixtureServer server(fs, plan);
  // The coroutine reaches server through the captures of the closure, and the closure is a
  // temporary. Calling it inside the argument of run keeps it alive until run returns; in a
  // statement of its own it would be gone before the coroutine ran.
  auto result = run([&]() -> asio::awaitable<std::expected<rt::GrowBuffer, std::string>> {
    auto client = co_await nfs::NfsClient::connect("127.0.0.1", fast_timing(server.port()));
    if (!client) co_return std::unexpected(client.error());
    const auto root = co_await client->mount("/C/");
    if (!root) co_return std::unexpected(root.error());
    const auto file = co_await client->resolve_path(*root, "/Contents/Artist/track.mp3");
    if (!file) co_return std::unexpected(file.error());
    co_return co_await client->download_file(file->handle, file->attr.size);
  }());
  return {std::move(result), std::move(content)};
}

struct FaultCase {
  // Becomes the end of the generated test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  FaultPlan plan;
};

class FixtureFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FixtureFaults, FileArrivesIntact) {
  const auto r = fetch_from_fixture(GetParam().plan);
  ASSERT_TRUE(r.data) << r.data.error();
  EXPECT_TRUE(*r.data == r.content);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, FixtureFaults,
    ::testing::Values(FaultCase{"none", {}},
                      FaultCase{"loss_dup_reorder",
                                {.seed = 11, .loss = 0.1, .duplicate = 0.1, .reorder = 0.1}},
                      FaultCase{"late_duplicates", {.seed = 12, .late_duplicate = 0.3}},
                      FaultCase{"wrong_xid", {.seed = 13, .wrong_xid = 0.3}},
                      FaultCase{"foreign_sender", {.seed = 14, .foreign = 0.3}},
                      FaultCase{"short_reads", {.seed = 15, .short_read = 0.3, .reads_only = true}},
                      FaultCase{"some_empty_reads", {.seed = 16, .empty_read = 0.2, .reads_only = true}},
                      FaultCase{"over_long", {.seed = 17, .over_long = 0.5, .reads_only = true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FixtureErrors, FailuresCarryTheClientText) {
  struct Case {
    FaultPlan plan;
    std::string error;
  };
  // A rate of 1.0 spoils each reply it applies to; reads_only keeps it off the calls before the
  // download, which is why the error comes at offset 0 and not from connect. silent_after counts
  // answered calls: 7 covers everything up to the first READ, while 3 ends after MNT, so the first
  // LOOKUP fails.
  const std::vector<Case> cases = {
      {{.read_error_offset = 16384}, "read at offset 16384: read failed"},
      {{.noent_name = "track.mp3"}, "lookup \"track.mp3\": lookup failed: track.mp3"},
      {{.truncated = 1.0, .reads_only = true}, "read at offset 0: reply too short: 10 bytes"},
      {{.rejected = 1.0, .reads_only = true}, "read at offset 0: RPC rejected"},
      // Portmapper twice, MNT, three LOOKUPs, GETATTR, then silence.
      {{.silent_after = 7}, "NFS download stalled with 300000 of 300000 bytes remaining"},
      {{.silent_after = 3}, "lookup \"Contents\": no response from 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    const auto r = fetch_from_fixture(c.plan);
    ASSERT_FALSE(r.data) << c.error;
    // The error for a silent server goes on after the colon, so only the start is compared.
    EXPECT_TRUE(r.data.error().starts_with(c.error)) << r.data.error();
  }
}

TEST(NfsFetchTool, DownloadsAndWalks) {
  auto fs = std::make_shared<nfs_fixture::FixtureFs>();
  const auto content = nfs_test::pattern(50000, 9);
  fs->add_file("/C/Contents/A/x.mp3", content);
  fs->add_file("/C/Contents/A/notes.txt", {});
  fs->add_file("/C/Contents/B/y.flac", {});
  // One server without faults answers all three runs of the tool.
  nfs_fixture::FixtureServer server(fs, {});
  const std::string tool = std::string(VB_BUILD_DIR) + "/tools/nfs-fetch/nfs-fetch";
  const auto out = std::filesystem::temp_directory_path() / ("nfs-fetch-" + std::to_string(::getpid()));
  const std::vector<std::string> common = {
      tool, "--host", "127.0.0.1", "--export", "/C/", "--portmap-port", std::to_string(server.port())};
  auto args = common;
  args.insert(args.end(), {"--path", "Contents/A/x.mp3", "--out", out.string()});
  EXPECT_EQ(test_support::run_capture(args).first, 0);
  std::ifstream in(out, std::ios::binary);
  const nfs::Bytes got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(got == content);
  std::filesystem::remove(out);

  args = common;
  args.insert(args.end(), {"--walk", "Contents"});
  const auto [rc, listing] = test_support::run_capture(args);
  EXPECT_EQ(rc, 0);
  // notes.txt is left out, and the paths begin below the walked directory, so Contents is not part
  // of them.
  EXPECT_EQ(listing, "/A/x.mp3\n/B/y.flac\n");

  args = common;
  args.insert(args.end(), {"--path", "Contents/none.mp3", "--out", out.string()});
  EXPECT_EQ(test_support::run_capture(args).first, 1);
}

}  // namespace
