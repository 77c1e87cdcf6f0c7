/*
 * Runs the NFS client's audio file walk against a test World and checks both what it finds and how
 * it ends. Each test first fills the World's file tree under /C, then calls walk(), which connects
 * with a fault plan and timing, mounts, and runs walk_audio_files from the mounted root under the
 * given limits. The tests then compare the result with the tree, and some also read the World's
 * log of calls, which shows what the walk asked for. The path of a found file starts below /C.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "nfs_world.h"

namespace {

using nfs_test::run;
using nfs_test::World;

// Keeps the order of the walk, so comparing the returned list checks the order as well as the
// names.
std::vector<std::string> paths(const nfs::WalkResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.files) out.push_back(f.path);
  return out;
}

nfs::WalkResult walk(World& w, nfs_fixture::FaultPlan plan = {}, nfs::WalkLimits limits = {},
                     nfs::Timing timing = {}) {
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
  // after a failed connect the mount is still tried.
  EXPECT_TRUE(w.connect(plan, timing));
  const auto root = w.mount();
  return run(w.client->walk_audio_files(root, limits));
}

TEST(NfsWalk, KeepsAudioExtensionsAndSkipsDotNames) {
  World w;
  // The last extension decides, in either case: a.b.FLAC is kept and song.mp3.tmp is not. A
  // leading dot alone does not hide a file, as .x.mp3 is kept, but the prefix "._" does.
  for (const char* name :
       {"Track.MP3", "a.b.FLAC", "song.aiff", "song.aac", "song", "song.mp3.tmp", "._x.mp3", ".x.mp3"}) {
    w.fs->add_file(std::string("/C/") + name, nfs_test::pattern(3));
  }
  w.fs->add_file("/C/Contents/x.m4a", nfs_test::pattern(77));
  const auto r = walk(w);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(paths(r), (std::vector<std::string>{"/Track.MP3", "/a.b.FLAC", "/song.aiff", "/.x.mp3",
                                                "/Contents/x.m4a"}));
  EXPECT_EQ(r.files.back().size, 77u);
  // ".", ".." and "._x.mp3" are never looked up.
  for (const auto& rec : w.core->log()) {
    EXPECT_NE(rec.name, ".");
    EXPECT_NE(rec.name, "..");
    EXPECT_NE(rec.name, "._x.mp3");
  }
}

TEST(NfsWalk, DepthLimitIsEightBelowTheRoot) {
  World w;
  std::string dir = "/C";
  // One file at each depth from 1 to 9, so t9.wav is the one that has to be missing from the
  // result.
  for (int depth = 1; depth <= 9; ++depth) {
    dir += "/d" + std::to_string(depth);
    w.fs->add_file(dir + "/t" + std::to_string(depth) + ".wav", nfs_test::pattern(1));
  }
  const auto r = walk(w);
  ASSERT_EQ(r.files.size(), 8u);
  EXPECT_EQ(r.files.back().path, "/d1/d2/d3/d4/d5/d6/d7/d8/t8.wav");
}

TEST(NfsWalk, LongDirectoriesArePagedByCookie) {
  World w;
  for (int i = 0; i < 300; ++i)
    w.fs->add_file("/C/Music/a_fairly_long_track_name_" + std::to_string(i) + ".mp3", {});
  const auto r = walk(w);
  EXPECT_EQ(r.files.size(), 300u);
  std::vector<std::uint32_t> cookies;
  for (const auto& rec : w.core->log()) {
    // The program is compared too, since RPC procedure numbers are only unique within one program.
    if (rec.procedure == nfs::kProcReadDir && rec.program == nfs::kNfsProgram) cookies.push_back(rec.cookie);
  }
  ASSERT_GT(cookies.size(), 3u);  // the root, then Music over several replies
  // cookies[0] belongs to the listing of the root. Music starts afresh at cookie 0, and from there
  // the cookies may not go back, which is why the sort check leaves out the first.
  EXPECT_EQ(cookies[1], 0u);
  EXPECT_TRUE(std::is_sorted(cookies.begin() + 1, cookies.end()));
}

TEST(NfsWalk, LoopsAndEndlessListingsEnd) {
  {
    World w;
    w.fs->add_file("/C/Contents/x.mp3", {});
    const auto r = walk(w, {.readdir_self_loop = true});
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(paths(r), (std::vector<std::string>{"/Contents/x.mp3"}));
  }
  {
    World w;
    w.fs->add_file("/C/x.mp3", {});
    // Reaching a limit of a single directory ends only that listing and still counts as complete,
    // unlike the overall budgets tested further down.
    const auto r =
        walk(w, {.readdir_endless = true}, {.max_entries_per_dir = 200, .max_readdir_calls_per_dir = 20});
    EXPECT_TRUE(r.complete);
    EXPECT_LE(w.count(nfs::kProcReadDir), 20u);
  }
}

TEST(NfsWalk, FailuresLeaveOutOnlyTheirPart) {
  World w;
  w.fs->add_file("/C/a.mp3", {});
  w.fs->add_file("/C/Broken/c.mp3", {});
  w.fs->add_file("/C/Fine/d.mp3", {});
  w.fs->add_file("/C/b.mp3", {});
  const auto r = walk(w, {.noent_name = "a.mp3", .stale_dir = "Broken"});
  EXPECT_TRUE(r.complete);
  // d.mp3 comes before b.mp3 although b.mp3 lies in the root: a folder is walked when it is met,
  // not after the rest of its parent.
  EXPECT_EQ(paths(r), (std::vector<std::string>{"/Fine/d.mp3", "/b.mp3"}));
}

TEST(NfsWalk, LookupWithoutAttributesIsAFileOfSizeZero) {
  World w;
  w.fs->add_file("/C/a.mp3", nfs_test::pattern(500));
  w.fs->add_file("/C/Sub/b.mp3", {});
  const auto r = walk(w, {.lookup_without_attrs = true});
  // Without a type the folder is taken for a file (and left out by its name).
  ASSERT_EQ(paths(r), (std::vector<std::string>{"/a.mp3"}));
  // The file holds 500 bytes, but its size is taken from the attributes that are missing here.
  EXPECT_EQ(r.files[0].size, 0u);
}

TEST(NfsWalk, DeadPlayerEndsTheWalkAtOnceAsIncomplete) {
  World w;
  // Twenty files lie behind the call that gets no answer, so a walk that carried on would show up
  // in the log.
  for (int i = 0; i < 20; ++i) w.fs->add_file("/C/d/t" + std::to_string(i) + ".mp3", {});
  // Portmapper twice, MNT, READDIR of the root, LOOKUP of "d", then silence.
  const auto r = walk(w, {.silent_after = 5});
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(w.core->log().size(), 5u + 3u);  // one unanswered call's three attempts, no more
}

// A tree of ever new directories (three per directory, eight deep: tens of
// thousands of calls) ends on the walk's overall budget, whichever of time or
// entries is spent first, and says so.
TEST(NfsWalk, EndlessTreeEndsOnItsOverallBudget) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    nfs::WalkLimits limits;
    std::chrono::nanoseconds budget;
    nfs::WalkEnd end;
  };
  // Each case sets the other budget too high to be spent first: ten hours of time beside 1000
  // entries, and the default limits beside 60 seconds.
  const std::vector<Case> cases = {
      {"the time budget", {}, 60s, nfs::WalkEnd::OutOfTime},
      {"the entry budget", {.max_total_entries = 1000}, std::chrono::hours(10), nfs::WalkEnd::TooManyEntries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.fs->add_file("/C/a.mp3", {});
    nfs::Timing timing;
    timing.walk_budget = c.budget;
    // Read before walk(), so the measured span takes in connecting and mounting, and the extra
    // second allowed below has to cover them too.
    const auto start = w.clock->now();
    const auto r = walk(w, {.endless_tree_fanout = 3}, c.limits, timing);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(paths(r), (std::vector<std::string>{"/a.mp3"})) << "what was found before the end is kept";
    if (c.end == nfs::WalkEnd::OutOfTime) {
      EXPECT_LE(w.clock->now() - start, c.budget + 1s);
    } else {
      EXPECT_GE(r.entries, 1000u);
      EXPECT_LE(r.entries, 1000u + 5u) << "one more directory's listing at most";
    }
  }
}

}  // namespace
