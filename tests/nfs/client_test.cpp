/*
 * Runs an NFS client against a simulated player and checks which calls it sends, how it retries
 * and what its errors say. Each test has its own World and goes through it in a fixed order:
 * connect finds the service ports, mount gives the root handle, and lookups start from that
 * handle. Options passed to connect make the player silent or add stray and duplicate replies.
 * Time is read from the World's clock, and the sent datagrams and the call log serve as evidence.
 */
#include <gtest/gtest.h>

#include "nfs_world.h"
#include "rt/bytes.h"

namespace {

using namespace std::chrono_literals;
using nfs_test::run;
using nfs_test::World;

TEST(NfsClient, XidsStartAtTwoAndFollowEveryCall) {
  World w;
  w.fs->add_file("/C/a.mp3", nfs_test::pattern(10));
  ASSERT_TRUE(w.connect());
  const auto root = w.mount();
  ASSERT_TRUE(run(w.client->resolve_path(root, "a.mp3")));
  std::vector<std::uint32_t> xids;
  for (const auto& r : w.core->log()) xids.push_back(r.xid);
  // Five calls: two port queries in connect, the mount, one lookup and one getattr.
  EXPECT_EQ(xids, (std::vector<std::uint32_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(w.client->mount_port(), World::kServicePort);
  EXPECT_EQ(w.client->nfs_port(), World::kServicePort);
}

TEST(NfsClient, SilentPlayerGetsThreeAttemptsWithGrowingPauses) {
  World w;
  const auto start = w.clock->now();
  const auto r = w.connect({.silent_after = 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "portmap mount: no response from 10.0.0.1:111 after 3 retries");
  const auto& sent = w.transport->sent();
  ASSERT_EQ(sent.size(), 3u);
  // Sends at 0, after the first 10 s wait and a 2 s pause, after the second wait and a 4 s pause.
  EXPECT_EQ(sent[0].at - start, 0s);
  EXPECT_EQ(sent[1].at - start, 12s);
  EXPECT_EQ(sent[2].at - start, 26s);
  // The third wait runs from 26 s to 36 s, and no pause follows the last attempt.
  EXPECT_EQ(w.clock->now() - start, 36s);
  for (const auto& s : sent) {
    EXPECT_EQ(s.port, 111);
    EXPECT_EQ(rt::be32_at(s.data, 0), 2u);  // the same xid in every attempt
  }
}

TEST(NfsClient, StrayDatagramsDoNotEndAnAttempt) {
  World w;
  // Every reply is preceded by a copy with another xid and a copy from another address.
  ASSERT_TRUE(w.connect({.wrong_xid = 1.0, .foreign = 1.0}));
  w.mount();
  EXPECT_EQ(w.transport->sent().size(), 3u);  // one send per call: no attempt was lost
}

TEST(NfsClient, LateDuplicatesOfADownloadDoNotCostTheNextCall) {
  World w;
  // Big enough to need several reads, each leaving a second copy of its reply behind.
  w.fs->add_file("/C/a.mp3", nfs_test::pattern(40000));
  ASSERT_TRUE(w.connect({.duplicate = 1.0}));
  const auto root = w.mount();
  const auto f = run(w.client->resolve_path(root, "a.mp3"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(run(w.client->download_file(f->handle, f->attr.size)));
  const auto before = w.transport->sent().size();
  ASSERT_TRUE(run(w.client->lookup(root, "a.mp3")));
  // One send means the leftover duplicates were passed over and the lookup got its answer on the
  // first attempt.
  EXPECT_EQ(w.transport->sent().size(), before + 1);
}

TEST(NfsClient, ServicesNotRegistered) {
  World w;
  const auto r = w.connect({.mount_port = 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "services not registered (mount=0 nfs=2049)");
  // A port of 0 stops connect before any mount call is sent.
  EXPECT_EQ(w.count(nfs::kProcMnt, nfs::kMountProgram), 0u);
}

TEST(NfsClient, MountOfAnUnknownExportFails) {
  World w;
  ASSERT_TRUE(w.connect());
  const auto r = run(w.client->mount("/D/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mount failed: status 2");
}

TEST(NfsClient, ResolvePathLookupCounts) {
  struct Case {
    std::string path;
    std::size_t lookups;
  };
  // Empty path components are skipped, so "/PIONEER//rekordbox/" takes two lookups. An empty path
  // takes none and yields the root itself, but its attributes are still fetched.
  const std::vector<Case> cases = {{"PIONEER/rekordbox/export.pdb", 3}, {"/PIONEER//rekordbox/", 2}, {"", 0}};
  for (const auto& c : cases) {
    // A new World for each case starts the call counts at zero.
    World w;
    w.fs->add_file("/C/PIONEER/rekordbox/export.pdb", nfs_test::pattern(1234));
    ASSERT_TRUE(w.connect());
    const auto root = w.mount();
    const auto r = run(w.client->resolve_path(root, c.path));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(w.count(nfs::kProcLookup), c.lookups) << c.path;
    EXPECT_EQ(w.count(nfs::kProcGetAttr), 1u) << c.path;
    if (c.lookups == 3) {
      EXPECT_EQ(r->attr.size, 1234u);
    }
    if (c.lookups == 0) {
      EXPECT_EQ(r->handle, root);
    }
  }
}

TEST(NfsClient, MissingEntryNamesTheComponent) {
  World w;
  ASSERT_TRUE(w.connect());
  const auto root = w.mount();
  const auto l = run(w.client->lookup(root, "Contents"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "lookup failed: Contents");
  const auto r = run(w.client->resolve_path(root, "Contents/x.mp3"));
  ASSERT_FALSE(r);
  // The walk stops at the first missing component and puts its name in front of the lookup's own
  // error.
  EXPECT_EQ(r.error(), "lookup \"Contents\": lookup failed: Contents");
}

TEST(NfsClient, GetattrWithoutAttributesGivesSizeZero) {
  World w;
  ASSERT_TRUE(w.connect());
  const auto root = w.mount();
  nfs::Bytes reply;
  // The xid of the next call, 1 for a reply, then zeros for accepted, an empty verifier, success
  // and an NFS status of OK. The message ends where the attributes would begin.
  for (std::uint32_t v : {w.client->xid() + 1, 1u, 0u, 0u, 0u, 0u, 0u}) nfs::put_be32(reply, v);
  w.transport->inject(reply, true, 1ms);
  // The fixture's own answer comes later and is ignored by the time it lands.
  const auto a = run(w.client->get_attr(root));
  ASSERT_TRUE(a);
  // Missing attributes read as size 0 and are not an error, so a size of 0 does not prove that a
  // file is empty.
  EXPECT_EQ(a->size, 0u);
}

}  // namespace
