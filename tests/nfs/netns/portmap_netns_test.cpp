// The client against the fixture server on the players' fixed port 111, with
// no faults injected, inside a private network namespace. The loopback capture
// of the whole exchange is dissected by tshark's ONC RPC, portmapper, MOUNT and
// NFS dissectors, which must find every packet well-formed.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../nfs_world.h"
#include "support/netns.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nfs_test::run;

std::size_t count_packets(const fs::path& pcap, const std::string& filter) {
  const auto [rc, out] = test_support::run_capture({"tshark", "-n", "-r", pcap.string(), "-Y", filter});
  EXPECT_EQ(rc, 0) << filter;
  return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

TEST(NfsNetns, CaptureOnPort111DissectsCleanly) {
  const fs::path dir = fs::temp_directory_path() / ("nfs-netns-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path pcap = dir / "nfs.pcap";

  // dumpcap writes the capture; tshark reads it afterwards.
  std::vector<std::string> argv = {"dumpcap", "-q", "-i", "lo", "-f", "udp", "-w", pcap.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t dumpcap = 0;
  ASSERT_EQ(posix_spawnp(&dumpcap, "dumpcap", nullptr, nullptr, args.data(), environ), 0);
  for (int i = 0; i < 100 && !fs::exists(pcap); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto medium = std::make_shared<nfs_fixture::FixtureFs>();
  const auto content = nfs_test::pattern(60000, 5);
  medium->add_file("/C/PIONEER/rekordbox/export.pdb", nfs_test::pattern(3000, 6));
  medium->add_file("/C/Contents/Artist/Zoë.mp3", content);
  medium->add_file("/C/Contents/Artist/cover.jpg", {});
  nfs_fixture::FixtureServer server(medium, {}, "127.0.0.1", 111, "");

  const auto outcome = run([&]() -> asio::awaitable<std::string> {
    auto client = co_await nfs::NfsClient::connect("127.0.0.1");
    if (!client) co_return client.error();
    const auto root = co_await client->mount("/C/");
    if (!root) co_return root.error();
    const auto pdb = co_await client->resolve_path(*root, "PIONEER/rekordbox/export.pdb");
    if (!pdb || pdb->attr.size != 3000) co_return "export.pdb not resolved";
    const auto file = co_await client->resolve_path(*root, "Contents/Artist/Zoë.mp3");
    if (!file) co_return file.error();
    const auto data = co_await client->download_file(file->handle, file->attr.size);
    if (!data) co_return data.error();
    if (*data != content) co_return "content differs";
    const auto walk = co_await client->walk_audio_files(*root);
    if (!walk.complete || walk.files.size() != 1 || walk.files[0].path != "/Contents/Artist/Zoë.mp3") {
      co_return "walk differs";
    }
    co_return "";
  }());
  EXPECT_EQ(outcome, "");

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(dumpcap, SIGINT);
  int status = 0;
  ::waitpid(dumpcap, &status, 0);

  EXPECT_GT(count_packets(pcap, "portmap.procedure_v2 == 3"), 0u);
  EXPECT_GT(count_packets(pcap, "mount.procedure_v1 == 1"), 0u);
  EXPECT_GT(count_packets(pcap, "nfs.procedure_v2 == 4"), 0u);
  EXPECT_GT(count_packets(pcap, "nfs.procedure_v2 == 6"), 0u);
  EXPECT_GT(count_packets(pcap, "nfs.procedure_v2 == 16"), 0u);
  EXPECT_GT(count_packets(pcap, "nfs.procedure_v2 == 1"), 0u);
  EXPECT_EQ(count_packets(pcap, "_ws.malformed || _ws.expert.severity >= error"), 0u);
  // Every datagram is ONC RPC.
  EXPECT_EQ(count_packets(pcap, "udp && !rpc"), 0u);
  fs::remove_all(dir);
}

}  // namespace
