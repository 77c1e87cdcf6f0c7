// The file-transfer download and client against the simulated FileTransfer
// service on the loopback interface, with its scripted faults.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "rt/runtime.h"
#include "stagelinq-sim/sl_filetransfer.h"
#include "stagelinq/filetransfer.h"
#include "stagelinq/observer.h"
#include "stagelinq/sockets.h"

namespace stagelinq {
namespace {

using namespace std::chrono_literals;
using B = std::vector<std::uint8_t>;
using slsim::FtFault;
using slsim::FtRequest;

// Every byte differs from its neighbours and from the same byte of the next chunk.
B pattern(std::size_t n, std::uint8_t seed) {
  B b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 4096);
  return b;
}

std::unique_ptr<slsim::Device> ft_device(std::shared_ptr<slsim::VirtualTree> tree,
                                         slsim::FileTransferOptions options) {
  auto profile = slsim::DeviceProfile::player("127.0.0.1", 0x40);
  profile.services = {{"FileTransfer", 0}};
  profile.handlers["FileTransfer"] = slsim::filetransfer_service(std::move(tree), std::move(options));
  return std::make_unique<slsim::Device>(sim::local_sockets(), profile);
}

asio::awaitable<void> announce_and_download(Tcp::endpoint to, std::string path, Timings t,
                                            std::expected<B, DownloadError>* out) {
  auto s = co_await tcp_connect_bound(asio::ip::make_address_v4("127.0.0.1"), to);
  if (!s) co_return;
  if (co_await write_all(**s, build_service_announcement(client_token(), "FileTransfer", 0))) co_return;
  FtConnection conn{*s, StreamReader(*s)};
  *out = co_await ft_download_file(conn, path, {}, t);
}

TEST(DownloadFromTheSimulatedService, EachFaultGivesTheWholeFileOrItsError) {
  constexpr std::string_view kPath = "/SD/Engine Library/Music/Tëst ♫.mp3";
  const B file = pattern(3 * 4096 + 1808, 5);
  struct Case {
    const char* what;
    std::optional<FtFault> fault;  // nothing: the tree lacks the file
    std::optional<std::string> error;
    bool lost = false;
  } cases[] = {
      {"whole", FtFault::None, {}},
      {"duplicated", FtFault::Duplicated, {}},
      {"out of order", FtFault::OutOfOrder, {}},
      {"short chunks before the whole ones", FtFault::Short, {}},
      {"off the grid and beyond the file", FtFault::OutOfRange, {}},
      {"missing file", std::nullopt, {}},
      {"refused", FtFault::Refuse, "disconnected", false},
      {"stall", FtFault::Stall, "chunk timeout", true},
      {"stall mid-frame", FtFault::StallMidFrame, "chunk read: read frame payload: stalled mid-message",
       true},
      {"disconnect", FtFault::Disconnect, "disconnected during transfer", true},
  };
  rt::Runtime runtime{2, 1};
  for (const auto& c : cases) {
    auto tree = std::make_shared<slsim::VirtualTree>();
    if (c.fault) tree->put(std::string(kPath), file);
    slsim::FileTransferOptions options;
    if (c.fault) options.faults[std::string(kPath)] = *c.fault;
    auto record = options.record;
    auto device = ft_device(tree, options);
    Timings t;
    t.ft_transfer_id = 300ms;
    t.ft_chunk = 300ms;
    std::expected<B, DownloadError> got = std::unexpected(DownloadError{"not run"});
    auto task = rt::spawn(runtime.executor(), "download",
                          announce_and_download(Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                              device->services().at(0).second),
                                                std::string(kPath), t, &got));
    ASSERT_TRUE(task.wait_for(5s)) << c.what;
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text, *c.error) << c.what;
      EXPECT_EQ(got.error().connection_lost, c.lost) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    if (!c.fault) {
      EXPECT_TRUE(got->empty()) << c.what;
      continue;
    }
    EXPECT_EQ(*got, file) << c.what;
    // The announcement, the transfer id for the path, one request for chunks 0 to 3, the completion.
    ASSERT_TRUE(record->wait_until([](const auto& r) { return r.size() == 4; }, 2s)) << c.what;
    const auto seen = record->requests();
    EXPECT_EQ(seen[0].kind, FtRequest::Kind::Announcement);
    EXPECT_EQ(seen[0].text, "FileTransfer");
    EXPECT_EQ(seen[1].kind, FtRequest::Kind::TransferId);
    EXPECT_EQ(seen[1].text, kPath);
    EXPECT_EQ(seen[2].kind, FtRequest::Kind::Chunks);
    EXPECT_EQ(std::tuple(seen[2].txid, seen[2].first, seen[2].last), std::tuple(1u, 0u, 3u)) << c.what;
    EXPECT_EQ(seen[3].kind, FtRequest::Kind::Complete) << c.what;
  }
}

// The whole client: it serves requests, reconnects after a transfer it gave
// up and carries on after a file the device refused.
struct Client : ::testing::Test {
  rt::Runtime runtime{2, 1};
  std::shared_ptr<slsim::VirtualTree> tree = std::make_shared<slsim::VirtualTree>();
  slsim::FileTransferOptions options;
  std::unique_ptr<slsim::Device> device;
  DeviceContext ctx;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<waveform::TrackAudio> audio;
  std::vector<std::string> lines;
  rt::Task task;

  void start() {
    device = ft_device(tree, options);
    ctx.device.ip = asio::ip::make_address_v4("127.0.0.1");
    ctx.token = client_token();
    ctx.interface_ip = asio::ip::make_address_v4("127.0.0.1");
    ctx.state = prolink::make_shared_state();
    ctx.running = std::make_shared<std::atomic<bool>>(true);
    ctx.deck_base = std::make_shared<std::atomic<std::uint8_t>>(1);
    ctx.download_tx = rt::make_broadcast<FileDownloadRequest>(kDownloadChannelCapacity);
    ctx.timings.ft_transfer_id = 300ms;
    ctx.timings.ft_chunk = 200ms;
    ctx.timings.ft_reconnect = 50ms;
    ctx.timings.ft_request_wait = 50ms;
    ctx.callbacks.on_log = [this](const std::string& l) {
      std::lock_guard lock(mutex);
      lines.push_back(l);
      cv.notify_all();
    };
    ctx.callbacks.on_audio = [this](waveform::TrackAudio a) {
      std::lock_guard lock(mutex);
      audio.push_back(std::move(a));
      cv.notify_all();
    };
    task = rt::spawn(runtime.executor(), "filetransfer",
                     filetransfer_client(ctx, device->services().at(0).second, ctx.download_tx.subscribe()));
  }
  void TearDown() override {
    if (ctx.running) ctx.running->store(false);
    if (task) {
      EXPECT_TRUE(task.wait_for(5s));
    }
  }

  void load(std::uint8_t deck, const std::string& path) {
    {
      auto st = ctx.state->write();
      st->deck(deck).play_status = "net://0f1e/" + path.substr(1);
    }
    (void)ctx.download_tx.send(FileDownloadRequest{path, "Title " + path, deck});
  }
  bool wait_line(const std::string& line) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  bool wait_audio(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return audio.size() >= n; });
  }
};

TEST_F(Client, ReconnectsAfterAnAbandonedTransferAndNeverTakesItsLateChunks) {
  const B db = pattern(5000, 1), a = pattern(9000, 2), late = pattern(3 * 4096, 3), b = pattern(3 * 4096, 4);
  tree->put("/SD/Engine Library/Database2/m.db", db);
  tree->put("/SD/Engine Library/Music/a.mp3", a);
  tree->put("/SD/late.mp3", late);
  tree->put("/SD/b.mp3", b);
  options.faults["/SD/late.mp3"] = FtFault::Late;
  options.late_after = 400ms;  // well past the client's 200 ms chunk limit
  auto record = options.record;
  start();

  ASSERT_TRUE(wait_line("StageLinQ FileTransfer: ready for audio downloads (sources: [\"SD\"])"));
  EXPECT_TRUE(wait_line("StageLinQ: downloaded database /SD/Engine Library/Database2/m.db (5000 bytes)"));
  // The player's /media/<volume> path is served under the volume's source.
  load(1, "/media/SD/Engine Library/Music/a.mp3");
  ASSERT_TRUE(wait_audio(1));
  EXPECT_EQ(audio[0].deck, 1);
  EXPECT_EQ(audio[0].path, "net://0f1e/media/SD/Engine Library/Music/a.mp3") << "as the deck holds it";
  EXPECT_EQ(audio[0].bytes, a);

  load(2, "/SD/late.mp3");
  ASSERT_TRUE(wait_line("StageLinQ FT: error /SD/late.mp3: chunk timeout"));
  load(1, "/media/SD/Engine Library/Music/a.mp3");  // taken up before: not fetched again
  load(2, "/SD/b.mp3");
  ASSERT_TRUE(wait_audio(2));
  EXPECT_EQ(audio[1].deck, 2);
  EXPECT_EQ(audio[1].bytes, b) << "no late chunk of the abandoned file";
  EXPECT_TRUE(wait_line("StageLinQ FT: could not download audio for deck 2"));

  EXPECT_EQ(record->connections(), 2u);
  std::vector<std::pair<std::size_t, std::string>> transfers;
  for (const auto& r : record->requests())
    if (r.kind == FtRequest::Kind::TransferId) transfers.emplace_back(r.connection, r.text);
  const std::vector<std::pair<std::size_t, std::string>> expected = {
      {1, "/SD/Engine Library/Database2/m.db"},
      {1, "/media/SD/Engine Library/Music/a.mp3"},
      {1, "/SD/Engine Library/Music/a.mp3"},
      {1, "/SD/late.mp3"},
      {2, "/SD/b.mp3"},
  };
  EXPECT_EQ(transfers, expected);
}

TEST_F(Client, CarriesOnAfterARefusedFileOnTheSameConnection) {
  const B c = pattern(4096 + 10, 9);
  tree->put("/SD/refused.mp3", pattern(100, 1));
  tree->put("/SD/c.mp3", c);
  options.faults["/SD/refused.mp3"] = FtFault::Refuse;
  options.faults["/SD/c.mp3"] = FtFault::Short;
  auto record = options.record;
  start();
  ASSERT_TRUE(wait_line("StageLinQ FileTransfer: ready for audio downloads (sources: [\"SD\"])"));
  load(1, "/SD/refused.mp3");
  ASSERT_TRUE(wait_line("StageLinQ FT: error /SD/refused.mp3: disconnected"));
  EXPECT_TRUE(wait_line("StageLinQ FT: could not download audio for deck 1"));
  load(1, "/SD/c.mp3");
  ASSERT_TRUE(wait_audio(1));
  EXPECT_EQ(audio[0].bytes, c);
  EXPECT_EQ(record->connections(), 1u);
}

}  // namespace
}  // namespace stagelinq
