// The file-transfer download and client against the simulated FileTransfer
// service on the loopback interface, with its scripted faults.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "rt/clock.h"
#include "rt/runtime.h"
#include "stagelinq-sim/sl_filetransfer.h"
#include "stagelinq/filetransfer.h"
#include "stagelinq/observer.h"
#include "stagelinq/sockets.h"
#include "support/wait.h"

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
                                            std::expected<rt::GrowBuffer, DownloadError>* out) {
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
    bool broken = false;
  } cases[] = {
      {"whole", FtFault::None, {}},
      {"duplicated", FtFault::Duplicated, {}},
      {"out of order", FtFault::OutOfOrder, {}},
      {"short chunks before the whole ones", FtFault::Short, {}},
      {"a transfer id sent twice", FtFault::RepeatTransferId, {}},
      {"another transfer's id, but none before", FtFault::WrongTransferId, {}},
      {"the same id as every transfer", FtFault::SameTransferId, {}},
      {"the last chunk padded to a whole one", FtFault::PadLastChunk, {}},
      // The chunk limit is 300 ms; there is no limit on the whole transfer.
      {"new chunks within the limit", FtFault::Trickle, {}},
      {"missing file", std::nullopt, {}},
      {"refused", FtFault::Refuse, "disconnected", false},
      {"stall", FtFault::Stall, "chunk timeout", true},
      {"stall mid-frame", FtFault::StallMidFrame, "chunk read: read frame payload: stalled mid-message",
       true},
      {"disconnect", FtFault::Disconnect, "disconnected during transfer", true},
      {"the connection closes", FtFault::DropOnRequest, "read: read frame length: early eof", true, true},
      // Traffic that is no progress restarts no limit.
      {"the first chunk sent again and again", FtFault::ResendForever, "chunk timeout", true},
      {"timecodes instead of the transfer id", FtFault::TimecodeForever, "transfer ID timeout", true},
      {"the last chunk alone of a huge file", FtFault::HugeLastChunk, "chunk timeout", true},
      // A chunk that cannot be part of the file ends the transfer at once.
      {"off the grid and beyond the file", FtFault::OutOfRange,
       "chunk does not fit the file: offset 100 size 4096", true, true},
      {"the file shrinks while served", FtFault::Shrink, "chunk does not fit the file: offset 4096 size 1000",
       true, true},
  };
  rt::Runtime runtime{2, 1};
  for (const auto& c : cases) {
    auto tree = std::make_shared<slsim::VirtualTree>();
    if (c.fault) tree->put(std::string(kPath), file);
    slsim::FileTransferOptions options;
    if (c.fault) options.faults[std::string(kPath)] = *c.fault;
    options.resend_every = 100ms;
    options.trickle_every = 100ms;
    auto record = options.record;
    auto device = ft_device(tree, options);
    Timings t;
    t.ft_transfer_id = 300ms;
    t.ft_chunk = 300ms;
    std::expected<rt::GrowBuffer, DownloadError> got = std::unexpected(DownloadError{"not run"});
    auto task = rt::spawn(runtime.executor(), "download",
                          announce_and_download(Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                              device->services().at(0).second),
                                                std::string(kPath), t, &got));
    ASSERT_TRUE(task.wait_for(test_support::patient(5s))) << c.what;
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text, *c.error) << c.what;
      EXPECT_EQ(got.error().connection_lost, c.lost) << c.what;
      EXPECT_EQ(got.error().broken, c.broken) << c.what;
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
  static constexpr std::uint64_t kOurs = 7;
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
  std::chrono::milliseconds chunk_limit = 200ms;
  std::chrono::milliseconds transfer_id_limit = 300ms;

  void start() {
    device = ft_device(tree, options);
    ctx.device.ip = asio::ip::make_address_v4("127.0.0.1");
    ctx.token = client_token();
    ctx.interface_ip = asio::ip::make_address_v4("127.0.0.1");
    ctx.state = prolink::make_shared_state();
    ctx.running = std::make_shared<std::atomic<bool>>(true);
    ctx.deck_base = std::make_shared<std::atomic<std::uint8_t>>(1);
    ctx.connection_id = kOurs;
    ctx.download_tx = make_download_channel();
    ctx.timings.ft_transfer_id = transfer_id_limit;
    ctx.timings.ft_chunk = chunk_limit;
    ctx.timings.ft_reconnect = 50ms;
    ctx.timings.ft_request_wait = 50ms;
    ctx.timings.ft_retry_first = 20ms;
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
      EXPECT_TRUE(task.wait_for(test_support::patient(5s)));
    }
  }

  // As a StateMap client does: the deck takes the track, then asks for its file.
  void load(std::uint8_t deck, const std::string& path, std::uint64_t owner = kOurs) {
    {
      auto st = ctx.state->write();
      st->deck(deck).play_status = "net://0f1e/" + path.substr(1);
      st->deck_owner[deck] = owner;
    }
    (void)ctx.download_tx.send(FileDownloadRequest{path, "Title " + path, deck});
  }
  bool wait_line(const std::string& line, std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, test_support::patient(within),
                       [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::size_t count_starting(const std::string& part) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(part); }));
  }
  bool ready() { return wait_line("StageLinQ FileTransfer: ready for audio downloads (sources: [\"SD\"])"); }
  std::size_t audio_count() {
    std::lock_guard lock(mutex);
    return audio.size();
  }
  bool wait_audio(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, test_support::patient(5s), [&] { return audio.size() >= n; });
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
  // Asked again, by then for a track the deck no longer holds: nothing follows.
  EXPECT_TRUE(wait_line("StageLinQ FT: asking again for deck 2 path=/SD/late.mp3 in 20 ms: chunk timeout"));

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
  EXPECT_TRUE(wait_line("StageLinQ FT: could not download audio for deck 1: disconnected"));
  load(1, "/SD/c.mp3");
  ASSERT_TRUE(wait_audio(1));
  EXPECT_EQ(audio[0].bytes, c);
  EXPECT_EQ(record->connections(), 1u);
}

// Every client hears every device's requests: a deck of another device's
// connection is not served here, also when this device has a file at its path.
TEST_F(Client, ServesOnlyTheDecksItsConnectionOwns) {
  const B mine = pattern(5000, 1);
  tree->put("/SD/one.mp3", mine);
  auto record = options.record;
  start();
  ASSERT_TRUE(ready());
  load(3, "/SD/one.mp3", kOurs + 1);
  load(5, "/SD/not here.mp3", kOurs + 1);
  load(1, "/SD/one.mp3");
  ASSERT_TRUE(wait_audio(1));
  EXPECT_EQ(audio[0].deck, 1);
  EXPECT_EQ(audio[0].bytes, mine);
  EXPECT_EQ(record->transfer_paths(), (std::vector<std::string>{"/SD/Engine Library/Database2/m.db",
                                                                "/SD/Engine Library/m.db", "/SD/one.mp3"}));
  EXPECT_EQ(count_starting("StageLinQ FT: downloading audio for deck 3"), 0u);
  EXPECT_EQ(count_starting("StageLinQ FT: could not download audio"), 0u);
}

TEST_F(Client, ARequestWaitingBehindAnEndlessTransferIsServedWhenItEnds) {
  const B b = pattern(4096 + 7, 4);
  tree->put("/SD/endless.mp3", pattern(2 * 4096, 2));
  tree->put("/SD/b.mp3", b);
  options.faults["/SD/endless.mp3"] = FtFault::ResendForever;
  options.resend_every = 50ms;  // well inside the 200 ms chunk limit
  auto record = options.record;
  start();
  ASSERT_TRUE(ready());
  load(1, "/SD/endless.mp3");
  ASSERT_TRUE(record->wait_until(
      [](const auto& r) {
        return std::any_of(r.begin(), r.end(),
                           [](const FtRequest& q) { return q.text == "/SD/endless.mp3"; });
      },
      5s));
  load(2, "/SD/b.mp3");
  ASSERT_TRUE(wait_audio(1));
  EXPECT_EQ(audio[0].deck, 2);
  EXPECT_EQ(audio[0].bytes, b);
  // Asked again once the other deck's request was served.
  EXPECT_GE(count("StageLinQ FT: error /SD/endless.mp3: chunk timeout"), 1u);
}

// The device closed the connection while the client waited for requests.
TEST_F(Client, ARequestCutOffByADroppedConnectionIsFetchedOnceTheServiceIsBack) {
  const B a = pattern(6000, 3);
  tree->put("/SD/a.mp3", a);
  auto record = options.record;
  auto control = options.control;
  start();
  ASSERT_TRUE(ready());
  control->drop_connections();
  load(1, "/SD/a.mp3");
  ASSERT_TRUE(wait_audio(1));
  EXPECT_EQ(audio[0].deck, 1);
  EXPECT_EQ(audio[0].bytes, a);
  EXPECT_EQ(record->connections(), 2u);
  EXPECT_EQ(count_starting("StageLinQ FT: could not download audio"), 0u);
}

TEST_F(Client, AConnectionThatBreaksUnderEveryTryIsGivenUpAfterThreeRetries) {
  const B b = pattern(3000, 6);
  tree->put("/SD/drop.mp3", pattern(100, 1));
  tree->put("/SD/b.mp3", b);
  options.faults["/SD/drop.mp3"] = FtFault::DropOnRequest;
  auto record = options.record;
  start();
  ASSERT_TRUE(ready());
  load(1, "/SD/drop.mp3");
  ASSERT_TRUE(
      wait_line("StageLinQ FT: giving up on deck 1 path=/SD/drop.mp3 after 3 retries: read: read frame "
                "length: early eof"));
  load(2, "/SD/b.mp3");
  ASSERT_TRUE(wait_audio(1));
  EXPECT_EQ(audio[0].bytes, b);
  const auto paths = record->transfer_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/SD/drop.mp3"), 4) << "the first try and three more";
  EXPECT_EQ(count_starting("StageLinQ FT: giving up"), 1u);
  EXPECT_EQ(count_starting("StageLinQ FT: could not download audio"), 0u);
}

// The files count on the bridge's download budget from their first chunk
// until the analysis lets them go. Beside a large file that another road
// holds (the oldest, past half the budget), five small ones are fetched; with
// no room left a download waits for it, and the wait is nobody's stall.
TEST_F(Client, FilesCountOnTheDownloadBudgetAndSmallOnesPassALargeOne) {
  constexpr std::size_t kBudget = 64 * 1024, kSmall = 5000;
  rt::ByteBudget budget(kBudget);
  auto large = budget.lease();
  ASSERT_TRUE(large.try_grow_to(60 * 1024));
  for (int d = 1; d <= 6; ++d)
    tree->put(fmt::format("/SD/s{}.mp3", d), pattern(kSmall, static_cast<std::uint8_t>(d)));
  ctx.callbacks.download_lease = [&budget] { return budget.lease(); };
  auto record = options.record;
  start();
  ASSERT_TRUE(ready());
  for (std::uint8_t d = 1; d <= 5; ++d) load(d, fmt::format("/SD/s{}.mp3", d));
  ASSERT_TRUE(wait_audio(5));
  {
    std::lock_guard lock(mutex);
    for (const auto& a : audio) EXPECT_EQ(a.lease.held(), kSmall) << "deck " << int(a.deck);
  }
  EXPECT_EQ(budget.held(), 60 * 1024 + 5 * kSmall);
  // The room beside the large file is spent: the next file waits for it.
  auto filler = budget.lease();
  ASSERT_TRUE(filler.try_grow_to(kBudget / 2 - 5 * kSmall));
  load(6, "/SD/s6.mp3");
  ASSERT_TRUE(record->wait_until(
      [](const auto& r) {
        return std::count_if(r.begin(), r.end(),
                             [](const FtRequest& q) { return q.kind == FtRequest::Kind::Chunks; }) == 6;
      },
      5s));
  std::this_thread::sleep_for(3 * chunk_limit);
  EXPECT_EQ(audio_count(), 5u);
  filler.release();
  ASSERT_TRUE(wait_audio(6));
  EXPECT_EQ(count_starting("StageLinQ FT: error"), 0u);
  EXPECT_EQ(record->connections(), 1u);
  {
    std::lock_guard lock(mutex);
    audio.clear();
  }
  EXPECT_EQ(budget.held(), 60 * 1024u) << "the analysed files' bytes given back";
}

// A file that arrives after its deck took another track is dropped, and
// counts as not fetched: loaded again, the track is fetched again.
TEST_F(Client, AFileForATrackTheDeckNoLongerHoldsIsDroppedAndNotCountedAsFetched) {
  const B slow = pattern(4 * 4096, 5);
  tree->put("/SD/slow.mp3", slow);
  options.faults["/SD/slow.mp3"] = FtFault::Trickle;
  options.trickle_every = 50ms;
  auto record = options.record;
  start();
  ASSERT_TRUE(ready());
  load(1, "/SD/slow.mp3");
  ASSERT_TRUE(record->wait_until(
      [](const auto& r) {
        return std::any_of(r.begin(), r.end(), [](const FtRequest& q) { return q.text == "/SD/slow.mp3"; });
      },
      5s));
  ctx.state->write()->deck(1).play_status = "net://0f1e/SD/other.mp3";
  ASSERT_TRUE(wait_line("StageLinQ FT: deck 1 no longer holds /SD/slow.mp3, file dropped"));
  load(1, "/SD/slow.mp3");
  ASSERT_TRUE(wait_audio(1));
  EXPECT_EQ(audio[0].bytes, slow);
  EXPECT_EQ(audio.size(), 1u);
}

// A device that repeats every transfer id it sends, or that answers with the
// id of its transfer before: no deck ever gets another track's file.
TEST_F(Client, ARepeatedTransferIdNeverGivesTheNextTrackThePreviousFile) {
  const B a = pattern(2 * 4096 + 500, 1), b = pattern(4096 + 300, 2);
  tree->put("/SD/a.mp3", a);
  tree->put("/SD/b.mp3", b);
  options.every_file = FtFault::RepeatTransferId;
  options.repeat_after = 10s;  // sent again just before the next answer
  start();
  ASSERT_TRUE(ready());
  load(1, "/SD/a.mp3");
  ASSERT_TRUE(wait_audio(1));
  load(2, "/SD/b.mp3");
  ASSERT_TRUE(wait_audio(2));
  EXPECT_EQ(audio[0].deck, 1);
  EXPECT_EQ(audio[0].bytes, a);
  EXPECT_EQ(audio[1].deck, 2);
  EXPECT_EQ(audio[1].bytes, b);
}

// A device may give every transfer the same id, so an answer with the id of
// the transfer before is taken. The chunks that id brings are the other
// file's: they do not fit this one, and the track is fetched again on a new
// connection, whose first transfer is answered right.
// A device that answers every transfer with the same id, missing files
// included: each deck gets its file, the same file for both decks too.
TEST_F(Client, ADeviceThatGivesEveryTransferTheSameIdServesEveryDeck) {
  const B a = pattern(2 * 4096 + 500, 1), b = pattern(4096 + 300, 2);
  tree->put("/SD/a.mp3", a);
  tree->put("/SD/b.mp3", b);
  options.every_file = FtFault::SameTransferId;
  auto record = options.record;
  start();
  ASSERT_TRUE(ready());
  load(1, "/SD/a.mp3");
  ASSERT_TRUE(wait_audio(1));
  load(2, "/SD/b.mp3");
  ASSERT_TRUE(wait_audio(2));
  load(1, "/SD/b.mp3");
  ASSERT_TRUE(wait_audio(3));
  const std::vector<std::pair<std::uint8_t, B>> want = {{1, a}, {2, b}, {1, b}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(audio[i].deck, want[i].first) << i;
    EXPECT_EQ(audio[i].bytes, want[i].second) << i;
  }
  EXPECT_EQ(count_starting("StageLinQ: database "), 0u) << "both database paths missing, neither an error";
  EXPECT_EQ(record->connections(), 1u);
}

TEST_F(Client, AnAnswerWithAnotherTransfersIdWhoseChunksDoNotFitIsFetchedAgain) {
  const B a = pattern(4096 + 300, 1), b = pattern(2 * 4096 + 500, 2);
  tree->put("/SD/a.mp3", a);
  tree->put("/SD/b.mp3", b);
  options.every_file = FtFault::WrongTransferId;
  auto record = options.record;
  start();
  ASSERT_TRUE(ready());
  load(1, "/SD/a.mp3");
  ASSERT_TRUE(wait_audio(1));
  load(2, "/SD/b.mp3");
  ASSERT_TRUE(wait_audio(2));
  EXPECT_EQ(audio[1].deck, 2);
  EXPECT_EQ(audio[1].bytes, b);
  EXPECT_EQ(count("StageLinQ FT: error /SD/b.mp3: chunk does not fit the file: offset 4096 size 300"), 1u);
  EXPECT_EQ(record->connections(), 2u);
}

// The file shrinks while it is served: the transfer fails at its first short
// chunk, not after the chunk limit, the other deck's request is served, and
// the track is fetched again (as it now is) on the new connection.
TEST_F(Client, AFileThatShrinksWhileServedFailsAtOnceAndIsFetchedAgain) {
  chunk_limit = 60s;
  const B s = pattern(4 * 4096, 3), b = pattern(3000, 4);
  tree->put("/SD/s.mp3", s);
  tree->put("/SD/b.mp3", b);
  options.faults["/SD/s.mp3"] = FtFault::Shrink;
  options.shrink_to = 4096 + 1000;
  start();
  ASSERT_TRUE(ready());
  load(1, "/SD/s.mp3");
  load(2, "/SD/b.mp3");
  ASSERT_TRUE(wait_line("StageLinQ FT: error /SD/s.mp3: chunk does not fit the file: offset 4096 size 1000"));
  ASSERT_TRUE(wait_audio(2));
  std::map<std::uint8_t, B> by_deck;
  for (const auto& x : audio) by_deck[x.deck] = B(x.bytes.begin(), x.bytes.end());
  EXPECT_EQ(by_deck[1], B(s.begin(), s.begin() + 4096 + 1000));
  EXPECT_EQ(by_deck[2], b);
}

// Sources that appear after the service opened (a medium put in later): a
// request that finds no source asks for them again and is served once one is there.
TEST_F(Client, ARequestThatFindsNoSourceAsksAgainAndIsServedOnceOneAppears) {
  const B a = pattern(5000, 5);
  tree->put("/USB 1/a.mp3", a);
  options.sources = {};
  ctx.timings.ft_sources_retry = 50ms;
  // The answer is awaited this long: stretched under the sanitizers' slowdown.
  ctx.timings.ft_sources_read = test_support::patient(100ms);
  auto record = options.record;
  auto control = options.control;
  start();
  ASSERT_TRUE(wait_line("StageLinQ FileTransfer: still no sources after retry"));
  load(1, "/USB 1/a.mp3");
  const auto sources_asked = [&] {
    const auto r = record->requests();
    return std::count_if(r.begin(), r.end(),
                         [](const FtRequest& q) { return q.kind == FtRequest::Kind::Sources; });
  };
  ASSERT_TRUE(record->wait_until(
      [](const auto& r) {
        return std::count_if(r.begin(), r.end(),
                             [](const FtRequest& q) { return q.kind == FtRequest::Kind::Sources; }) >= 4;
      },
      5s))
      << "asked again, and again later";
  control->set_sources({"USB 1"});
  ASSERT_TRUE(wait_audio(1));
  EXPECT_EQ(audio[0].deck, 1);
  EXPECT_EQ(audio[0].bytes, a);
  const auto asked = sources_asked();
  // Once the list is known the device is not asked again.
  load(2, "/USB 1/a.mp3");
  ASSERT_TRUE(wait_audio(2));
  EXPECT_EQ(sources_asked(), asked);
  EXPECT_EQ(record->connections(), 1u);
}

// A medium put in after the service opened: both decks' requests wait for a
// source. Whatever becomes of the first one's download once it appears, the
// one after it is served; the first gets its file, or its one line.
struct WaitingCase {
  const char* name;
  FtFault fault;
  std::string first_ends;  // a line, or empty when deck 1 gets its file
};

class RequestsThatWaitedForASource : public Client, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(RequestsThatWaitedForASource, AreEachServedWhateverBecomesOfTheOneBefore) {
  // Longer than the four tries of a device that stalls after one chunk each time.
  const B one = pattern(8 * 4096, 3), two = pattern(5000, 4);
  tree->put("/USB 1/one.mp3", one);
  tree->put("/USB 1/two.mp3", two);
  options.faults["/USB 1/one.mp3"] = GetParam().fault;
  options.sources = {};
  ctx.timings.ft_sources_retry = 50ms;
  // The answer is awaited this long: stretched under the sanitizers' slowdown.
  ctx.timings.ft_sources_read = test_support::patient(100ms);
  auto record = options.record;
  auto control = options.control;
  start();
  ASSERT_TRUE(wait_line("StageLinQ FileTransfer: still no sources after retry"));
  load(1, "/USB 1/one.mp3");
  load(2, "/USB 1/two.mp3");
  const auto sources_asked = [](const std::vector<FtRequest>& r) {
    return std::count_if(r.begin(), r.end(),
                         [](const FtRequest& q) { return q.kind == FtRequest::Kind::Sources; });
  };
  // Between two more questions the client has taken both requests up.
  const auto asked = sources_asked(record->requests());
  ASSERT_TRUE(record->wait_until([&](const auto& r) { return sources_asked(r) >= asked + 2; }, 5s));
  control->set_sources({"USB 1"});
  if (GetParam().first_ends.empty()) {
    ASSERT_TRUE(wait_audio(2));
  } else {
    ASSERT_TRUE(wait_line(GetParam().first_ends));
    ASSERT_TRUE(wait_audio(1));
  }
  std::map<std::uint8_t, B> by_deck;
  {
    std::lock_guard lock(mutex);
    for (const auto& x : audio) by_deck[x.deck] = B(x.bytes.begin(), x.bytes.end());
  }
  EXPECT_EQ(by_deck[2], two);
  if (GetParam().first_ends.empty()) {
    EXPECT_EQ(by_deck[1], B(one.begin(), one.begin() + 4096 + 1000));
  }
  EXPECT_EQ(count_starting("StageLinQ FT: could not download audio for deck 2"), 0u);
  EXPECT_EQ(count_starting("StageLinQ FT: giving up on deck 2"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    FirstDownload, RequestsThatWaitedForASource,
    ::testing::Values(WaitingCase{"Stalls", FtFault::Stall,
                                  "StageLinQ FT: giving up on deck 1 path=/USB 1/one.mp3 after 3 retries: "
                                  "chunk timeout"},
                      WaitingCase{"StallsMidFrame", FtFault::StallMidFrame,
                                  "StageLinQ FT: giving up on deck 1 path=/USB 1/one.mp3 after 3 retries: "
                                  "chunk read: read frame payload: stalled mid-message"},
                      WaitingCase{"IsResetEveryTime", FtFault::DropOnRequest,
                                  "StageLinQ FT: giving up on deck 1 path=/USB 1/one.mp3 after 3 retries: "
                                  "read: read frame length: early eof"},
                      WaitingCase{"FindsTheFileChanged", FtFault::Shrink, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every way a download can end, on a clock of the test's own that runs about
// ten times as fast as the real one (the boot clock beside it), with tries
// again from 20 ms on: what follows
// each is a new request after a pause that doubles, bounded, or one line that
// gives up and says why. A pause of the bridge itself across a transfer is
// nobody's stall: its limits count from the wake.
struct OutcomeCase {
  const char* name;
  std::optional<FtFault> fault;  // none: the device has no such file
  bool bridge_pauses = false;    // for 120 s, once the chunks were asked for
  std::vector<std::string> follows;
  bool gets_file = false;
  std::size_t transfers = 1;  // of the track's path
  // The file's chunks: more than the four tries of a device that stalls
  // after one chunk each time, unless the row is about those tries.
  std::size_t chunks = 8;
};

class EveryDownloadOutcome : public Client, public ::testing::WithParamInterface<OutcomeCase> {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<rt::ManualClock> boot = std::make_shared<rt::ManualClock>();
  std::atomic<bool> pumping{true};
  std::thread pump;

  void SetUp() override {
    ctx.ft_clocks = FtClocks{clock, boot, {}};
    // A step of the pump is well inside the pause threshold; a real stall of
    // the client's thread beyond it is a pause, which holds no limit back.
    ctx.timings.ft_poll = 20ms;
    chunk_limit = 5s;
    transfer_id_limit = 5s;
    pump = std::thread([this] {
      auto last = std::chrono::steady_clock::now();
      while (pumping) {
        std::this_thread::sleep_for(1ms);
        const auto now = std::chrono::steady_clock::now();
        jump(std::min<rt::Duration>(10 * (now - last), 100ms));
        last = now;
      }
    });
  }
  void TearDown() override {
    Client::TearDown();
    pumping = false;
    pump.join();
  }
  // The boot clock first: whoever reads the clock and then the boot clock
  // never sees the one moved without the other.
  void jump(rt::Duration d) {
    boot->advance(d);
    clock->advance(d);
  }
  std::vector<std::string> outcome_lines() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with("StageLinQ FT: asking again") || l.starts_with("StageLinQ FT: giving up") ||
          l.starts_with("StageLinQ FT: could not download"))
        out.push_back(l);
    return out;
  }
};

TEST_P(EveryDownloadOutcome, EndsInARequestAgainOrOneLineThatSaysWhy) {
  const std::string path = "/SD/t.mp3";
  const B file = pattern(GetParam().chunks * 4096, 7);
  if (GetParam().fault) {
    tree->put(path, file);
    options.faults[path] = *GetParam().fault;
  }
  options.resend_every = 50ms;
  options.trickle_every = 50ms;
  auto record = options.record;
  start();
  ASSERT_TRUE(ready());
  load(1, path);
  if (GetParam().bridge_pauses) {
    ASSERT_TRUE(record->wait_until(
        [](const auto& r) {
          return std::any_of(r.begin(), r.end(),
                             [](const FtRequest& q) { return q.kind == FtRequest::Kind::Chunks; });
        },
        5s));
    jump(120s);
  }
  if (GetParam().gets_file) {
    ASSERT_TRUE(wait_audio(1));
  }
  if (!GetParam().follows.empty()) {
    ASSERT_TRUE(wait_line(GetParam().follows.back(), 30s));
  }
  EXPECT_EQ(outcome_lines(), GetParam().follows);
  EXPECT_EQ(audio_count(), GetParam().gets_file ? 1u : 0u);
  if (GetParam().gets_file) {
    std::lock_guard lock(mutex);
    const B want = *GetParam().fault == FtFault::Shrink ? B(file.begin(), file.begin() + 4096 + 1000) : file;
    EXPECT_EQ(audio[0].bytes, want);
  }
  const auto paths = record->transfer_paths();
  EXPECT_EQ(static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path)), GetParam().transfers);
}

std::vector<std::string> asked_again(const std::string& why, const std::vector<int>& pauses_ms) {
  std::vector<std::string> out;
  for (const int ms : pauses_ms)
    out.push_back(fmt::format("StageLinQ FT: asking again for deck 1 path=/SD/t.mp3 in {} ms: {}", ms, why));
  return out;
}
std::vector<std::string> given_up(const std::string& why) {
  auto out = asked_again(why, {20, 40, 80});
  out.push_back("StageLinQ FT: giving up on deck 1 path=/SD/t.mp3 after 3 retries: " + why);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Download, EveryDownloadOutcome,
    ::testing::Values(
        OutcomeCase{"ConnectionBroken", FtFault::DropOnRequest, false,
                    given_up("read: read frame length: early eof"), false, 4},
        OutcomeCase{"ChunkDeadlinePassed", FtFault::Stall, false, given_up("chunk timeout"), false, 4},
        // Each try asks for the chunks from the first one missing: four tries
        // of one chunk each are the whole of a four-chunk file.
        OutcomeCase{"ChunkDeadlinePassedGoesOnFromTheChunksReceived", FtFault::Stall, false,
                    asked_again("chunk timeout", {20, 40, 80}), true, 4, 4},
        OutcomeCase{"TransferIdDeadlinePassed", FtFault::TimecodeForever, false,
                    given_up("transfer ID timeout"), false, 4},
        OutcomeCase{"Refused",
                    FtFault::Refuse,
                    false,
                    {"StageLinQ FT: could not download audio for deck 1: disconnected"},
                    false,
                    1},
        OutcomeCase{"NoSuchFile",
                    std::nullopt,
                    false,
                    {"StageLinQ FT: could not download audio for deck 1: not found"},
                    false,
                    1},
        OutcomeCase{"ShortAsTheFileShrinks", FtFault::Shrink, false,
                    asked_again("chunk does not fit the file: offset 4096 size 1000", {20}), true, 2},
        OutcomeCase{"BridgePausedAcrossIt", FtFault::Trickle, true, {}, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct SourcesCase {
  const char* name;
  std::size_t empty_answers;
  std::vector<std::string> lines;  // in this order
  bool database_tried;
};

class SourcesAskedAgain : public Client, public ::testing::WithParamInterface<SourcesCase> {};

TEST_P(SourcesAskedAgain, WhenTheFirstAnswerIsEmpty) {
  options.empty_source_answers = GetParam().empty_answers;
  ctx.timings.ft_sources_retry = 50ms;
  // The answer is awaited this long: stretched under the sanitizers' slowdown.
  ctx.timings.ft_sources_read = test_support::patient(100ms);
  auto record = options.record;
  start();
  ASSERT_TRUE(wait_line(GetParam().lines.back()));
  {
    std::lock_guard lock(mutex);
    auto at = lines.begin();
    for (const auto& l : GetParam().lines) {
      at = std::find(at, lines.end(), l);
      ASSERT_NE(at, lines.end()) << l;
    }
  }
  EXPECT_EQ(count_starting("StageLinQ: trying database at"), GetParam().database_tried ? 2u : 0u);
  const auto seen = record->requests();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const FtRequest& r) { return r.kind == FtRequest::Kind::Sources; }),
            2);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SourcesAskedAgain,
    ::testing::Values(
        SourcesCase{"OnceEmpty",
                    1,
                    {"StageLinQ sources: []", "StageLinQ FileTransfer: no sources on first try, retrying...",
                     "StageLinQ sources (retry): [\"SD\"]",
                     "StageLinQ FileTransfer: ready for audio downloads (sources: [\"SD\"])"},
                    true},
        SourcesCase{"TwiceEmpty",
                    2,
                    {"StageLinQ sources: []", "StageLinQ FileTransfer: no sources on first try, retrying...",
                     "StageLinQ FileTransfer: still no sources after retry",
                     "StageLinQ FileTransfer: ready for audio downloads (sources: [])"},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stagelinq
