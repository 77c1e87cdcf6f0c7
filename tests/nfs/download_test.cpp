#include <gtest/gtest.h>

#include <map>

#include "nfs_world.h"
#include "rt/bytes.h"
#include "rt/limits.h"

namespace {

using namespace std::chrono_literals;
using nfs_test::run;
using nfs_test::World;

struct Read {
  std::uint32_t xid, offset, count;
  rt::Instant at;
};

// READ calls as the transport sent them, in order.
std::vector<Read> reads(const World& w) {
  std::vector<Read> out;
  for (const auto& s : w.transport->sent()) {
    if (rt::be32_at(s.data, 20) != nfs::kProcRead) continue;
    out.push_back({*rt::be32_at(s.data, 0), *rt::be32_at(s.data, 92), *rt::be32_at(s.data, 96), s.at});
  }
  return out;
}

struct Fetched {
  std::expected<rt::GrowBuffer, std::string> data;
  nfs::Bytes expected;
};

Fetched fetch(World& w, std::size_t size, nfs_fixture::FaultPlan plan = {}) {
  auto content = nfs_test::pattern(size);
  w.fs->add_file("/C/f.bin", content);
  EXPECT_TRUE(w.connect(plan));
  const auto root = w.mount();
  const auto f = run(w.client->lookup(root, "f.bin"));
  EXPECT_TRUE(f);
  // The size the player announces, as the callers take it from LOOKUP.
  return {run(w.client->download_file(f->handle, f->attr.size)), content};
}

TEST(NfsDownload, ChunksAreAllSentBeforeTheFirstReceive) {
  World w;
  const auto r = fetch(w, 20000);
  ASSERT_TRUE(r.data);
  EXPECT_EQ(*r.data, r.expected);
  const auto rs = reads(w);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ((std::vector<std::uint32_t>{rs[0].offset, rs[1].offset, rs[2].offset}),
            (std::vector<std::uint32_t>{0, 8192, 16384}));
  EXPECT_EQ((std::vector<std::uint32_t>{rs[0].count, rs[1].count, rs[2].count}),
            (std::vector<std::uint32_t>{8192, 8192, 3616}));
  EXPECT_EQ(rs[0].at, rs[2].at);
  EXPECT_EQ(rs[1].xid, rs[0].xid + 1);
  // The next call continues the client's sequence after the download's xids.
  EXPECT_EQ(w.client->xid(), rs[2].xid);
}

TEST(NfsDownload, SixInFlightAtMost) {
  World w;
  ASSERT_TRUE(fetch(w, 100000).data);
  const auto rs = reads(w);
  ASSERT_EQ(rs.size(), 13u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(rs[i].at, rs[0].at);
  EXPECT_GT(rs[6].at, rs[0].at);  // the seventh waits for an answer
}

TEST(NfsDownload, ShortRepliesQueueTheirRest) {
  World w;
  const auto r = fetch(w, 8192, {.short_read = 1.0});
  ASSERT_TRUE(r.data);
  EXPECT_EQ(*r.data, r.expected);
  const auto rs = reads(w);
  ASSERT_GE(rs.size(), 2u);
  EXPECT_EQ(rs[1].offset, 4096u);
  EXPECT_EQ(rs[1].count, 4096u);
}

TEST(NfsDownload, OverLongRepliesNeverWritePastTheirRequest) {
  World w;
  const auto r = fetch(w, 50000, {.over_long = 1.0});
  ASSERT_TRUE(r.data);
  EXPECT_EQ(*r.data, r.expected);
}

TEST(NfsDownload, ReadErrorEndsTheDownload) {
  World w;
  const auto r = fetch(w, 30000, {.read_error_offset = 16384});
  ASSERT_FALSE(r.data);
  EXPECT_EQ(r.data.error(), "read at offset 16384: read failed");
}

TEST(NfsDownload, SilentPlayerStallsAfterTwentySecondsWithResends) {
  World w;
  w.fs->add_file("/C/f.bin", nfs_test::pattern(100000));
  // Portmapper twice, MNT, LOOKUP: then nothing.
  ASSERT_TRUE(w.connect({.silent_after = 4}));
  const auto root = w.mount();
  const auto f = run(w.client->lookup(root, "f.bin"));
  ASSERT_TRUE(f);
  const auto start = w.clock->now();
  const auto r = run(w.client->download_file(f->handle, 100000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NFS download stalled with 100000 of 100000 bytes remaining");
  EXPECT_GT(w.clock->now() - start, 20s);
  EXPECT_LT(w.clock->now() - start, 20s + 100ms);
  std::map<std::uint32_t, std::vector<rt::Instant>> by_xid;
  for (const auto& rd : reads(w)) by_xid[rd.xid].push_back(rd.at);
  ASSERT_EQ(by_xid.size(), 6u);
  for (const auto& [xid, times] : by_xid) {
    ASSERT_GT(times.size(), 40u);
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GT(times[i] - times[i - 1], 400ms);
      EXPECT_LE(times[i] - times[i - 1], 440ms);
    }
  }
}

TEST(NfsDownload, OnlyEmptyRepliesEndInTheStall) {
  World w;
  const auto r = fetch(w, 10000, {.empty_read = 1.0});
  ASSERT_FALSE(r.data);
  EXPECT_EQ(r.data.error(), "NFS download stalled with 10000 of 10000 bytes remaining");
}

// A file whose size is claimed larger than its data gets empty replies past
// the real end; each waits for the re-send period like a lost request instead
// of going again at once, so the READs stay few until the stall ends it.
TEST(NfsDownload, EmptyRepliesPastTheEndAreResentByThePeriod) {
  World w;
  const auto r = fetch(w, 20000, {.claimed_extra_bytes = 80000});
  ASSERT_FALSE(r.data);
  EXPECT_EQ(r.data.error(), "NFS download stalled with 80000 of 100000 bytes remaining");
  // The file's chunks, then six requests sent again about every 400 ms for 20 s.
  const std::size_t bound = 13 + 6 * (20000 / 400 + 2);
  EXPECT_LE(reads(w).size(), bound);
}

// Only progress holds a download: less than 64 KiB (or the rest of the file)
// in any 20 s ends it as stalled, however steady the drip.
TEST(NfsDownload, ADripIsNoProgress) {
  struct Case {
    const char* what;
    std::size_t size;
    std::chrono::seconds every;
    std::uint32_t bytes;
    bool arrives;
  };
  const std::vector<Case> cases = {
      {"one byte every 15 s", 200, 15s, 1, false},
      {"64 KiB in a little over 20 s", 100000, 3s, 8192, false},
      {"8 KiB every 2 s", 100000, 2s, 8192, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    const auto r = fetch(w, c.size, {.drip_every = c.every, .drip_bytes = c.bytes});
    ASSERT_EQ(r.data.has_value(), c.arrives);
    if (c.arrives) {
      EXPECT_EQ(*r.data, r.expected);
    } else {
      EXPECT_TRUE(r.data.error().starts_with("NFS download stalled with ")) << r.data.error();
    }
  }
}

TEST(NfsDownload, SizeZeroAndOversizeSendNothing) {
  World w;
  ASSERT_TRUE(w.connect());
  const auto root = w.mount();
  const auto before = w.transport->sent().size();
  const auto empty = run(w.client->download_file(root, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const auto big = run(w.client->download_file(root, 4000000, 1000000));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "file size 4000000 exceeds the limit of 1000000 bytes");
  const auto audio = run(w.client->download_file(root, 0xFFFFFFFF));
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error(), "file size 4294967295 exceeds the limit of 536870912 bytes");
  EXPECT_EQ(w.transport->sent().size(), before);
}

TEST(NfsDownload, LostAndDuplicatedRepliesAreMadeGood) {
  World w;
  const auto r =
      fetch(w, 200000, {.seed = 7, .loss = 0.1, .duplicate = 0.1, .late_duplicate = 0.1, .reorder = 0.1});
  ASSERT_TRUE(r.data) << r.data.error();
  EXPECT_EQ(*r.data, r.expected);
}

}  // namespace

namespace {

// A download with a lease asks for no byte its lease does not hold: while an
// older holder has the whole budget it sends nothing and waits, then takes
// the file once the bytes come free; a stop while it waits ends it.
TEST(NfsDownload, WithoutRoomInItsBudgetADownloadAsksForNothingUntilBytesComeFree) {
  for (const bool stop_while_waiting : {false, true}) {
    SCOPED_TRACE(stop_while_waiting ? "stopped while waiting" : "bytes come free");
    World w;
    const auto content = nfs_test::pattern(200'000);
    w.fs->add_file("/C/f.bin", content);
    ASSERT_TRUE(w.connect());
    const auto root = w.mount();
    const auto f = run(w.client->lookup(root, "f.bin"));
    ASSERT_TRUE(f);
    rt::ByteBudget budget(64 * 1024);
    auto older = budget.lease();
    ASSERT_TRUE(older.try_grow_to(64 * 1024));
    auto lease = budget.lease();
    bool go_on = true;
    asio::io_context io;
    std::optional<std::expected<rt::GrowBuffer, std::string>> got;
    asio::co_spawn(
        io,
        w.client->download_file(
            f->handle, f->attr.size, rt::kMaxAudioFileBytes, [&] { return go_on; }, &lease),
        [&](std::exception_ptr, std::expected<rt::GrowBuffer, std::string> r) { got.emplace(std::move(r)); });
    io.poll();
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(reads(w).empty()) << "asked for bytes the budget had no room for";
    if (stop_while_waiting)
      go_on = false;
    else
      older.release();
    io.run();
    ASSERT_TRUE(got.has_value());
    if (stop_while_waiting) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error(), nfs::kDownloadStopped);
      EXPECT_TRUE(reads(w).empty());
      continue;
    }
    ASSERT_TRUE(*got) << got->error();
    EXPECT_EQ(**got, content);
    EXPECT_EQ(lease.held(), content.size());
    EXPECT_EQ(budget.held(), content.size());
  }
}

}  // namespace
