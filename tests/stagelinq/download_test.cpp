// ft_download_file against a scripted device on the loopback interface.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <optional>
#include <thread>

#include "rt/runtime.h"
#include "stagelinq/filetransfer.h"
#include "stagelinq/sockets.h"
#include "support/wait.h"

namespace stagelinq {
namespace {

using namespace std::chrono_literals;
using B = std::vector<std::uint8_t>;

// Plays the device's side of the file transfer protocol by hand and checks what ft_download_file
// returns, logs and sends; ChunkAssembler is also tested alone. A ScriptedDevice thread answers
// the nth request frame with the nth list of frames and records the request, while the client
// coroutine runs on the fixture's runtime. Scripts therefore follow the client's order of
// requests, with an empty list where one gets no answer, such as the completion. The recorded
// requests have no lock, so the tests join the thread before reading them.
void be32(B& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// The length prefix does not count itself: a full chunk message has 24 bytes of fields and 4096 of
// data, so its prefix is 4120, or 00 00 10 18.
B frame(const B& payload) {
  B b;
  be32(b, static_cast<std::uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// The meaning of a and c depends on the message id: with 4 they are the file size and the transfer
// id, with 5 the chunk's offset and announced size. The data bytes that follow all equal fill, so
// a test can tell by value which chunk a byte came from.
B ft(std::uint32_t id, std::uint32_t a, std::uint32_t c, std::size_t data = 0, std::uint8_t fill = 0) {
  B b = {'f', 'l', 't', 'x'};
  be32(b, 0);
  be32(b, id);
  be32(b, 0);
  be32(b, a);
  be32(b, c);
  b.insert(b.end(), data, fill);
  return b;
}
// size is what the chunk announces and data what it really carries; they are separate so that a
// test can make them disagree.
B chunk(std::uint32_t offset, std::uint32_t size, std::size_t data, std::uint8_t fill) {
  return ft(5, offset, size, data, fill);
}
B no_sources() { return ft(3, 0, 0); }

// Serves one connection: reads a request frame, writes the script's frames for it.
struct ScriptedDevice {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the tests read back through local_endpoint().
  // The acceptor listens from construction on, so a client may connect before the thread reaches
  // accept.
  Tcp::acceptor acceptor{io, Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::thread thread;
  std::vector<B> requests;

  // With stay_silent the socket stays open for a second after the script, longer than the 200 ms
  // limits in fetch, so the client meets silence and not a closed connection. Pass false where the
  // script runs to its end and the pause would only cost time.
  void run(std::vector<std::vector<B>> replies, bool stay_silent = true) {
    thread = std::thread([this, replies = std::move(replies), stay_silent] {
      Tcp::socket s(io);
      acceptor.accept(s);
      std::error_code ec;
      for (const auto& r : replies) {
        std::uint8_t head[4];
        if (asio::read(s, asio::buffer(head), ec) != 4) return;
        B body((head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3]);
        asio::read(s, asio::buffer(body), ec);
        requests.push_back(body);
        for (const auto& f : r) asio::write(s, asio::buffer(f), ec);
      }
      if (stay_silent) std::this_thread::sleep_for(1s);
    });
  }
  // A failed ASSERT leaves the test early, and destroying a joinable std::thread ends the process.
  // Joining here also keeps io and acceptor alive until the thread is done with them.
  ~ScriptedDevice() {
    if (thread.joinable()) thread.join();
  }
};

// State comes in as parameters, which live in the coroutine frame: a capturing
// lambda coroutine would outlive its captures.
asio::awaitable<void> run_download(asio::ip::tcp::endpoint to, Timings t,
                                   std::expected<rt::GrowBuffer, DownloadError>* out,
                                   std::vector<std::string>* lines) {
  auto s = co_await tcp_connect_bound(asio::ip::make_address_v4("127.0.0.1"), to);
  if (!s) co_return;
  FtConnection conn{*s, StreamReader(*s)};
  auto log = [lines](const std::string& l) { lines->push_back(l); };
  *out = co_await ft_download_file(conn, "/SD/a.mp3", log, t);
}

struct Download : ::testing::Test {
  rt::Runtime runtime{2, 1};
  std::vector<std::string> lines;

  std::expected<rt::GrowBuffer, DownloadError> fetch(ScriptedDevice& d) {
    Timings t;
    t.ft_transfer_id = 200ms;
    t.ft_chunk = 200ms;
    std::expected<rt::GrowBuffer, DownloadError> out = std::unexpected(DownloadError{"not run"});
    auto task =
        rt::spawn(runtime.executor(), "download", run_download(d.acceptor.local_endpoint(), t, &out, &lines));
    EXPECT_TRUE(task.wait_for(test_support::patient(5s)));
    return out;
  }
};

TEST_F(Download, ChunksOutOfOrderDuplicatedAndCarryingLessThanTheyAnnounce) {
  ScriptedDevice d;
  // Two frames that do not answer the request precede the transfer id; the chunk of 9s among them
  // must not end up in the file. Then the 10000 bytes come as chunk 2, a chunk 1 carrying 100 of
  // its 4096 bytes, chunk 0, chunk 0 again, and at last a whole chunk 1.
  d.run({{frame(ft(3, 0, 0)), frame(chunk(0, 4096, 4096, 9)), frame(ft(4, 10000, 7))},
         {frame(chunk(8192, 1808, 1808, 3)), frame(chunk(4096, 4096, 100, 8)), frame(chunk(0, 4096, 4096, 1)),
          frame(chunk(0, 4096, 4096, 6)), frame(chunk(4096, 4096, 4096, 2))},
         {}});
  auto got = fetch(d);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 10000u);
  // 1 and not 6: the first copy of a chunk stays. At 4096 the 8s of the short chunk must be gone,
  // and 9999 is the last of the 1808 bytes in chunk 2.
  EXPECT_EQ((*got)[0], 1);
  EXPECT_EQ((*got)[4096], 2);
  EXPECT_EQ((*got)[9999], 3);
  d.thread.join();
  ASSERT_EQ(d.requests.size(), 3u);
  // Transfer id 7 stands in byte 19, and the 2 at the end is the index of the last of three
  // chunks, 9999 / 4096.
  B chunks_req = {'f', 'l', 't', 'x', 0, 0, 0, 0, 0, 0, 7, 0xD5, 0, 0, 0, 0, 0, 0,
                  0,   7,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0, 0, 0, 2};
  EXPECT_EQ(d.requests[1], chunks_req);
  EXPECT_EQ(d.requests[2], (B{'f', 'l', 't', 'x', 0, 0, 0, 0, 0, 0, 7, 0xD6}));
  EXPECT_EQ(lines.size(), 3u);  // two frames before the id, and the size line
}

TEST_F(Download, FailuresAndWhetherTheConnectionIsLost) {
  struct Case {
    const char* what;
    // In the mid-frame case the prefix 00 00 10 18 promises 4120 bytes and one follows, so the
    // timeout falls inside a message and gives another text than silence between messages.
    std::vector<std::vector<B>> replies;
    std::string error;
    // False where the device gave a clear answer before any chunk was asked for; true after
    // silence or once the transfer was under way.
    bool lost;
  } cases[] = {
      {"over the cap", {{frame(ft(4, 0x20000001, 1))}}, "file too large: 536870913 bytes", false},
      {"refused", {{frame(ft(9, 0, 0))}}, "disconnected", false},
      {"no transfer id", {{}}, "transfer ID timeout", true},
      {"stall", {{frame(ft(4, 5000, 1))}, {frame(chunk(0, 4096, 4096, 1))}}, "chunk timeout", true},
      {"stall mid-frame",
       {{frame(ft(4, 5000, 1))}, {B{0, 0, 0x10, 0x18, 'f'}}},
       "chunk read: read frame payload: stalled mid-message",
       true},
      {"disconnect", {{frame(ft(4, 5000, 1))}, {frame(ft(9, 0, 0))}}, "disconnected during transfer", true},
  };
  for (const auto& c : cases) {
    ScriptedDevice d;
    d.run(c.replies);
    auto got = fetch(d);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text, c.error) << c.what;
    EXPECT_EQ(got.error().connection_lost, c.lost) << c.what;
  }
}

// index must lie within the file, or file.size() - offset wraps round. For the file below, index 5
// gives offset 20480 and the remaining 300 bytes.
Chunk chunk_of(const B& file, std::size_t index) {
  const std::size_t offset = index * kFtChunkBytes;
  const std::size_t n = std::min<std::size_t>(kFtChunkBytes, file.size() - offset);
  return Chunk{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(n),
               B(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + n))};
}

TEST(ChunkAssembler, AnyOrderGivesTheFileAndHoldsOnlyWhatArrived) {
  B file(5 * kFtChunkBytes + 300);
  // i * 13 alone repeats every 256 bytes and would make the full chunks alike; adding i / 4096
  // shifts each by its number, so a chunk put in the wrong place shows.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
  struct Case {
    const char* what;
    std::vector<std::size_t> order;
  } cases[] = {
      {"in order", {0, 1, 2, 3, 4, 5}},
      {"last to first", {5, 4, 3, 2, 1, 0}},
      {"gaps that close one by one", {1, 3, 5, 0, 2, 4}},
      {"each twice", {2, 2, 0, 0, 5, 1, 5, 4, 1, 3}},
  };
  for (const auto& c : cases) {
    auto a = ChunkAssembler::create(static_cast<std::uint32_t>(file.size()));
    ASSERT_TRUE(a) << c.what;
    std::size_t received = 0;
    std::vector<bool> seen(6);
    for (const auto i : c.order) {
      // An order may therefore complete the file only with its last entry, as 3 does in the "each
      // twice" case.
      EXPECT_FALSE(a->complete()) << c.what;
      EXPECT_EQ(a->add(chunk_of(file, i)), !seen[i]) << c.what << " chunk " << i;
      if (!seen[i]) received += chunk_of(file, i).data.size();
      seen[i] = true;
      // The buffer at most doubles past what arrived.
      EXPECT_LE(a->held_bytes(), 2 * received) << c.what << " after chunk " << i;
    }
    ASSERT_TRUE(a->complete()) << c.what;
    EXPECT_EQ(a->take(), file) << c.what;
  }
}

TEST(ChunkAssembler, AHugeAnnouncementAndItsLastChunkCostOneChunk) {
  constexpr std::uint32_t kAnnounced = 536'870'911;
  auto a = ChunkAssembler::create(kAnnounced);
  ASSERT_TRUE(a);
  // The - 1 keeps a size that is a multiple of the chunk from giving an offset at the very end.
  // Here the last chunk starts at 536866816 and holds 4095 bytes.
  const std::uint32_t last = (kAnnounced - 1) / kFtChunkBytes * kFtChunkBytes;
  ASSERT_TRUE(a->add(Chunk{last, kAnnounced - last, B(kAnnounced - last, 7)}));
  // A buffer sized by the announcement, or reaching up to this offset, would take half a GiB.
  EXPECT_LE(a->held_bytes(), kFtChunkBytes);
  EXPECT_FALSE(a->complete());
  // Chunks from the start on join one buffer; the late last chunk still waits on its own.
  for (std::uint32_t i = 0; i < 8; ++i)
    ASSERT_TRUE(a->add(Chunk{i * kFtChunkBytes, kFtChunkBytes, B(kFtChunkBytes, 1)}));
  EXPECT_LE(a->held_bytes(), 2 * 9 * kFtChunkBytes);
}

// A chunk that cannot be part of the announced 10000-byte file (three
// chunks: 4096, 4096, 1808) is another file's, or the file changed while it
// was served: the transfer fails at once, worth asking again on a new connection.
TEST_F(Download, AChunkThatCannotBePartOfTheAnnouncedFileFailsTheTransferAtOnce) {
  struct Case {
    const char* what;
    // Sent after a good chunk 0. Each carries as many bytes as it announces, so the failure comes
    // from offset and size and not from missing data.
    B misfit;
    std::string error;
  } cases[] = {
      {"short and not the last (the file shrank)", chunk(4096, 1000, 1000, 2),
       "chunk does not fit the file: offset 4096 size 1000"},
      {"the last one shorter than its place", chunk(8192, 1000, 1000, 2),
       "chunk does not fit the file: offset 8192 size 1000"},
      {"longer than a chunk", chunk(4096, 8192, 8192, 2),
       "chunk does not fit the file: offset 4096 size 8192"},
      {"off the grid", chunk(100, 4096, 4096, 2), "chunk does not fit the file: offset 100 size 4096"},
  };
  for (const auto& c : cases) {
    ScriptedDevice d;
    d.run({{frame(ft(4, 10000, 7))}, {frame(chunk(0, 4096, 4096, 1)), frame(c.misfit)}});
    // fetch would set a chunk limit of 200 ms. Here it stays long, so a client that skipped the
    // misfit and kept waiting would overrun the wait below.
    Timings t;
    t.ft_transfer_id = 200ms;  // the chunk limit stays the product's 60 s
    std::expected<rt::GrowBuffer, DownloadError> got = std::unexpected(DownloadError{"not run"});
    auto task =
        rt::spawn(runtime.executor(), "download", run_download(d.acceptor.local_endpoint(), t, &got, &lines));
    ASSERT_TRUE(task.wait_for(test_support::patient(5s))) << c.what;
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text, c.error) << c.what;
    EXPECT_TRUE(got.error().connection_lost) << c.what;
    EXPECT_TRUE(got.error().broken) << c.what;
  }
}

// A device may pad the last chunk of the 10000-byte file to a whole chunk:
// its bytes past the end are cut off. A chunk wholly past the end is passed over.
TEST_F(Download, TheLastChunksBytesPastTheEndAreCutOffAndAChunkPastTheEndIsPassedOver) {
  struct Case {
    const char* what;
    // Chunk 2 has 1808 bytes of the file, so 4096 or 6000 announced from 8192 are cut at 10000.
    // Offsets 12288 and 50000 lie past the end, and their 9s must appear nowhere.
    std::vector<B> after_the_first;
  } cases[] = {
      {"the last padded to a chunk", {frame(chunk(4096, 4096, 4096, 2)), frame(chunk(8192, 4096, 4096, 3))}},
      {"the last padded, carrying only the file's bytes",
       {frame(chunk(8192, 4096, 1808, 3)), frame(chunk(4096, 4096, 4096, 2))}},
      {"the last padded past a chunk",
       {frame(chunk(8192, 6000, 6000, 3)), frame(chunk(4096, 4096, 4096, 2))}},
      {"chunks past the end",
       {frame(chunk(12288, 4096, 4096, 9)), frame(chunk(4096, 4096, 4096, 2)),
        frame(chunk(50000, 100, 100, 9)), frame(chunk(8192, 1808, 1808, 3))}},
  };
  for (const auto& c : cases) {
    ScriptedDevice d;
    std::vector<B> chunks = {frame(chunk(0, 4096, 4096, 1))};
    chunks.insert(chunks.end(), c.after_the_first.begin(), c.after_the_first.end());
    d.run({{frame(ft(4, 10000, 7))}, chunks, {}}, false);
    auto got = fetch(d);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    B want(10000, 1);
    std::fill(want.begin() + 4096, want.begin() + 8192, 2);
    std::fill(want.begin() + 8192, want.end(), 3);
    EXPECT_EQ(*got, want) << c.what;
    d.thread.join();
    // Transfer id, chunks, completion: three requests show that no chunk was asked for a second
    // time.
    ASSERT_EQ(d.requests.size(), 3u) << c.what;
    EXPECT_EQ(d.requests[2], (B{'f', 'l', 't', 'x', 0, 0, 0, 0, 0, 0, 7, 0xD6})) << c.what;
  }
}

// Files one after the other on one connection; nothing for a failed one.
asio::awaitable<void> run_downloads(asio::ip::tcp::endpoint to, Timings t, std::vector<std::string> paths,
                                    std::vector<std::optional<B>>* out, std::vector<std::string>* lines) {
  auto s = co_await tcp_connect_bound(asio::ip::make_address_v4("127.0.0.1"), to);
  if (!s) co_return;
  FtConnection conn{*s, StreamReader(*s)};
  auto log = [lines](const std::string& l) { lines->push_back(l); };
  // One FtConnection serves all paths, so frames left over from one download are met by the next.
  for (const auto& path : paths) {
    auto got = co_await ft_download_file(conn, path, log, t);
    // An empty vector is a file of size zero, nullopt a failed download.
    out->push_back(got ? std::optional(B(got->begin(), got->end())) : std::nullopt);
  }
}
asio::awaitable<void> run_two_downloads(asio::ip::tcp::endpoint to, Timings t,
                                        std::vector<std::optional<B>>* out, std::vector<std::string>* lines) {
  std::vector<std::string> paths = {"/SD/a.mp3", "/SD/b.mp3"};
  co_await run_downloads(to, t, std::move(paths), out, lines);
}

// Two files on one connection. Answers that match no request come first:
// the first file's transfer id once more (as a device repeats it), then a
// late chunk; the second file must get its own transfer id and its chunks.
TEST_F(Download, AnAnswerToAnEarlierRequestIsSkipped) {
  ScriptedDevice d;
  // The second file's request is answered by the old id, an old chunk and then its own id 2 with
  // size 300. Since the old answer is like a recent one, the client also sends a sources request,
  // whose reply needs a list of its own. A further echo comes ahead of the last chunk and must be
  // skipped too.
  d.run({{frame(ft(4, 5000, 1))},
         {frame(chunk(0, 4096, 4096, 1)), frame(chunk(4096, 904, 904, 1))},
         {},  // the completion
         {frame(ft(4, 5000, 1)), frame(chunk(4096, 904, 904, 1)), frame(ft(4, 300, 2))},
         {frame(no_sources())},  // asked, to tell the echo from an answer
         {frame(ft(4, 5000, 1)), frame(chunk(0, 300, 300, 2))},
         {}});
  Timings t;
  t.ft_transfer_id = 300ms;
  t.ft_chunk = 300ms;
  std::vector<std::optional<B>> got;
  auto task = rt::spawn(runtime.executor(), "downloads",
                        run_two_downloads(d.acceptor.local_endpoint(), t, &got, &lines));
  ASSERT_TRUE(task.wait_for(test_support::patient(5s)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], B(5000, 1));
  EXPECT_EQ(got[1], B(300, 2));
  d.thread.join();
  ASSERT_EQ(d.requests.size(), 7u);
  EXPECT_EQ(d.requests[4], (B{'f', 'l', 't', 'x', 0, 0, 0, 0, 0, 0, 7, 0xD2, 0, 0, 0, 0}));
  EXPECT_EQ(d.requests[5][19], 2) << "chunks asked for the second transfer's own id";
}

// A device may give every transfer the same id, or start its count again:
// an id an earlier transfer took answers the next request all the same. An
// answer alike to a recent one is this request's unless another answer comes
// before the device answers the sources request that the client then sends.
TEST_F(Download, ATransferIdThatAnEarlierTransferTookAnswersTheNextRequest) {
  const B a = frame(chunk(0, 4096, 4096, 1)), a_rest = frame(chunk(4096, 904, 904, 1));
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    // A script needs a no_sources() list only where an answer repeats both the size and the id of
    // a recent one. ft(4, 300, 1) after ft(4, 5000, 1) differs in size and is taken at once; a
    // second ft(4, 5000, 1) waits for the sources reply and is taken if no other answer came. A
    // file of size zero takes no chunk and no completion request, so the next list already belongs
    // to what follows.
    std::vector<std::vector<B>> replies;
    std::vector<std::optional<B>> want;
  } cases[] = {
      {"every transfer numbered alike",
       {"/SD/a.mp3", "/SD/b.mp3"},
       {{frame(ft(4, 5000, 1))}, {a, a_rest}, {}, {frame(ft(4, 300, 1))}, {frame(chunk(0, 300, 300, 2))}, {}},
       {B(5000, 1), B(300, 2)}},
      {"the same file for both decks",
       {"/SD/a.mp3", "/SD/a.mp3"},
       {{frame(ft(4, 5000, 1))},
        {a, a_rest},
        {},
        {frame(ft(4, 5000, 1))},
        {frame(no_sources())},
        {a, a_rest},
        {}},
       {B(5000, 1), B(5000, 1)}},
      {"two missing files under one id",
       {"/SD/x.mp3", "/SD/y.mp3", "/SD/b.mp3"},
       {{frame(ft(4, 0, 1))},
        {frame(ft(4, 0, 1))},
        {frame(no_sources())},
        {frame(ft(4, 300, 1))},
        {frame(chunk(0, 300, 300, 2))},
        {}},
       {B{}, B{}, B(300, 2)}},
      {"a missing file, then a file under its id",
       {"/SD/x.mp3", "/SD/b.mp3"},
       {{frame(ft(4, 0, 1))}, {frame(ft(4, 300, 1))}, {frame(chunk(0, 300, 300, 2))}, {}},
       {B{}, B(300, 2)}},
      {"the count started again",
       {"/SD/a.mp3", "/SD/b.mp3", "/SD/c.mp3"},
       {{frame(ft(4, 5000, 1))},
        {a, a_rest},
        {},
        {frame(ft(4, 300, 2))},
        {frame(chunk(0, 300, 300, 2))},
        {},
        {frame(ft(4, 200, 1))},
        {frame(chunk(0, 200, 200, 3))},
        {}},
       {B(5000, 1), B(300, 2), B(200, 3)}},
      {"an echo of the answer before the last",
       {"/SD/a.mp3", "/SD/b.mp3", "/SD/c.mp3"},
       {{frame(ft(4, 5000, 1))},
        {a, a_rest},
        {},
        {frame(ft(4, 300, 2))},
        {frame(chunk(0, 300, 300, 2))},
        {},
        {frame(ft(4, 5000, 1)), frame(ft(4, 200, 3))},
        {frame(no_sources())},
        {frame(chunk(0, 200, 200, 3))},
        {}},
       {B(5000, 1), B(300, 2), B(200, 3)}},
      {"a missing file twice, its answer echoed",
       {"/SD/x.mp3", "/SD/x.mp3", "/SD/b.mp3"},
       {{frame(ft(4, 0, 5))},
        {frame(ft(4, 0, 5)), frame(ft(4, 0, 6))},
        {frame(no_sources())},
        {frame(ft(4, 300, 7))},
        {frame(chunk(0, 300, 300, 2))},
        {}},
       {B{}, B{}, B(300, 2)}},
  };
  for (const auto& c : cases) {
    ScriptedDevice d;
    d.run(c.replies, false);
    Timings t;
    t.ft_transfer_id = 300ms;
    t.ft_chunk = 300ms;
    std::vector<std::optional<B>> got;
    auto task = rt::spawn(runtime.executor(), "downloads",
                          run_downloads(d.acceptor.local_endpoint(), t, c.paths, &got, &lines));
    ASSERT_TRUE(task.wait_for(test_support::patient(5s))) << c.what;
    // Compares the whole list: a failed download shows as nullopt, one that never ran as a missing
    // entry.
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST_F(Download, SizeZeroIsAnEmptyFile) {
  ScriptedDevice d;
  // One list is enough: with size zero the client must finish without asking for chunks. If it
  // waited for some, the device's silence would turn into a chunk timeout.
  d.run({{frame(ft(4, 0, 1))}});
  auto got = fetch(d);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace stagelinq
