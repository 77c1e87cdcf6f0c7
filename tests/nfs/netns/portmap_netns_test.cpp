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
#include <fstream>
#include <iterator>
#include <thread>

#include "../nfs_world.h"
#include "support/netns.h"

// POSIX has programs declare this themselves; passing it to the spawn calls gives the child this
// process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nfs_test::run;

std::size_t count_packets(const fs::path& pcap, const std::string& filter) {
  // tshark prints one line for each packet that passes the filter, so the newlines are the count.
  // A filter that tshark rejects can yield no lines, and without the check of rc the comparisons
  // with zero below would then pass unnoticed.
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
  // The spawn call takes an array of char pointers that ends in null. They point into the strings
  // of argv, so argv must not change until the call returns.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t dumpcap = 0;
  ASSERT_EQ(posix_spawnp(&dumpcap, "dumpcap", nullptr, nullptr, args.data(), environ), 0);
  // Waits up to 100 * 50 ms = 5 s for the file to appear. The file can exist before packets are
  // being captured, hence the further pause; a packet sent too early would be absent from the
  // capture.
  for (int i = 0; i < 100 && !fs::exists(pcap); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto medium = std::make_shared<nfs_fixture::FixtureFs>();
  const auto content = nfs_test::pattern(60000, 5);
  medium->add_file("/C/PIONEER/rekordbox/export.pdb", nfs_test::pattern(3000, 6));
  medium->add_file("/C/Contents/Artist/Zoë.mp3", content);
  medium->add_file("/C/Contents/Artist/cover.jpg", {});
  // Port 111 is the client's default, so connect below needs no Timing. Binding a port this low
  // normally takes privileges.
  nfs_fixture::FixtureServer server(medium, {}, "127.0.0.1", 111, "");

  // The coroutine returns the text of the first step that fails. cover.jpg is there for the walk,
  // which must list the audio file alone.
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

  // The pause lets dumpcap take in the last packets. SIGINT then makes it finish the file, and
  // waitpid returns once it has exited, so tshark does not read a capture that is still being
  // written.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(dumpcap, SIGINT);
  int status = 0;
  ::waitpid(dumpcap, &status, 0);

  // These show that the capture holds the exchange: GETPORT, MNT, LOOKUP, READ, READDIR and
  // GETATTR, in the order of the checks. Without them an empty capture would pass the two checks
  // for zero packets that follow.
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

TEST(NfsNetns, FixtureProgramServesNfsFetchOnPort111) {
  const fs::path dir = fs::temp_directory_path() / ("nfs-program-" + std::to_string(::getpid()));
  fs::create_directories(dir / "medium/Contents");
  const auto content = nfs_test::pattern(70000, 8);
  {
    // The inner scope closes the file, so its bytes are written out before the server starts.
    std::ofstream f(dir / "medium/Contents/a.wav", std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  const std::string tools = std::string(VB_BUILD_DIR) + "/tools";
  std::vector<std::string> argv = {tools + "/nfs-fixture/nfs-fixture",
                                   "--root",
                                   (dir / "medium").string(),
                                   "--bind",
                                   "127.0.0.1",
                                   "--port",
                                   "111"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe. The parent closes its own copy
  // after the spawn; otherwise the read loop below would never see the end of the pipe if the
  // server exited without printing a line.
  posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
  pid_t server = 0;
  ASSERT_EQ(posix_spawn(&server, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  // The server prints its "listening on" line once it is bound.
  std::string banner;
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') banner.push_back(c);
  ::close(ready[0]);
  EXPECT_EQ(banner, "listening on 127.0.0.1:111");

  const fs::path out = dir / "a.wav";
  const std::vector<std::string> fetch = {tools + "/nfs-fetch/nfs-fetch",
                                          "--host",
                                          "127.0.0.1",
                                          "--export",
                                          "/C/",
                                          "--path",
                                          "/Contents/a.wav",
                                          "--out",
                                          out.string()};
  EXPECT_EQ(test_support::run_command(fetch), 0);
  std::ifstream in(out, std::ios::binary);
  const nfs::Bytes got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(got == content);
  const auto [walk_rc, listing] = test_support::run_capture(
      {tools + "/nfs-fetch/nfs-fetch", "--host", "127.0.0.1", "--export", "/C/", "--walk", "/"});
  EXPECT_EQ(walk_rc, 0);
  EXPECT_EQ(listing, "/Contents/a.wav\n");
  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  // A process that does not handle SIGTERM is ended by the signal, and WIFEXITED is then false. So
  // this demands that the server catches the signal and exits with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::remove_all(dir);
}

}  // namespace
