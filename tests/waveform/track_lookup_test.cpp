// Finding a track's file on a medium that changes between loads: a stick
// swapped for another, an export rewritten in place, files added, against the
// in-process NFS fixture.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "manager_fixture.h"
#include "medium_fixture.h"

namespace {

using namespace waveform_test;
using FixtureFs = nfs_fixture::FixtureFs;

constexpr const char* kHost = "10.0.0.1";

std::size_t count(const std::vector<std::string>& events, const std::string& line) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), line));
}

bool has(const std::vector<std::string>& events, const std::string& line) { return count(events, line) > 0; }

// One whole track load of a deck in slot 3 (the USB export, "/C/").
void load(ManagerFixture& f, std::uint32_t track_id, const std::string& title) {
  run(f.m->set_deck_title(1, prolink::TrackRef{track_id, 0, 3}, title));
  run(f.m->handle_track_load(kHost, title, prolink::TrackRef{track_id, 0, 3}));
}

// Bytes of a waveform's binary form made from `samples` samples (124 a column).
std::size_t waveform_bytes(std::size_t samples) { return 32 + 5 * ((samples + 123) / 124); }

std::size_t handed_bytes(ManagerFixture& f, const std::string& title) {
  std::lock_guard l(f.mu);
  for (auto it = f.handed.rbegin(); it != f.handed.rend(); ++it)
    if (it->kind == "waveform" && it->key == qtn::track_key(title)) return it->bytes.size();
  return 0;
}

// Track 7 is "Alpha" on the first stick. The second has 7 as "Bravo" and an
// alpha.wav too: Bravo must get bravo.wav's waveform, never Alpha's through
// the first stick's database. The second stick is either one whose handles
// are stale here (another generation) or one whose handles name other files
// (the same generation, another layout); its export differs only in time.
// The same holds for the file list of a walk: "Delta" is found by title on
// the second stick, not at the handle the first stick's walk gave it.
TEST(MediaChange, ASwappedStickIsReadAfresh) {
  for (const std::uint32_t generation : {1u, 0u}) {
    SCOPED_TRACE(generation);
    {  // through the database
      Medium medium;
      medium.fs->add_file(kPdbFile, export_pdb({{7, "/Contents/alpha.wav", "Alpha"}}), 100);
      medium.fs->add_file("/C/Contents/alpha.wav", sine_wav(4000));
      ManagerFixture f(true, medium.options());
      load(f, 7, "Alpha");
      ASSERT_TRUE(f.m->has_cache("Alpha"));

      auto second = std::make_shared<FixtureFs>(generation);
      second->add_file(kPdbFile, export_pdb({{7, "/Contents/bravo.wav", "Bravo"}}), 200);
      second->add_file("/C/Contents/alpha.wav", sine_wav(4000));
      second->add_file("/C/Contents/bravo.wav", sine_wav(8000));
      medium.swap(second);
      load(f, 7, "Bravo");
      ASSERT_TRUE(f.m->has_cache("Bravo"));
      // Stale handles come with another root; the same handles with another export.
      EXPECT_TRUE(has(f.events, generation ? "Root of 10.0.0.1/C/ changed (media swapped?), reading the "
                                             "medium afresh"
                                           : "export.pdb on 10.0.0.1/C/ changed (media swapped?), "
                                             "reading the medium afresh"));
      EXPECT_EQ(count(f.events, "Looking for PDB on 10.0.0.1/C/..."), 2u);
      EXPECT_TRUE(has(f.events, "Processing /Contents/bravo.wav (16044 bytes)..."));
      EXPECT_EQ(handed_bytes(f, "Bravo"), waveform_bytes(8000));
    }
    {  // through the file list
      Medium medium;
      medium.fs->add_file(kPdbFile, export_pdb({{7, "/Contents/alpha.wav", "Alpha"}}), 100);
      medium.fs->add_file("/C/Music/Gamma.wav", sine_wav(4000));
      medium.fs->add_file("/C/Music/Delta.wav", sine_wav(4000));
      ManagerFixture f(true, medium.options());
      load(f, 9, "Gamma");
      ASSERT_TRUE(f.m->has_cache("Gamma"));

      // Delta's old handle names Foxtrot.wav here when the generation is the same.
      auto second = std::make_shared<FixtureFs>(generation);
      second->add_file(kPdbFile, export_pdb({{7, "/Contents/alpha.wav", "Alpha"}}), 200);
      second->add_file("/C/Music/Echo.wav", sine_wav(2000));
      second->add_file("/C/Music/Foxtrot.wav", sine_wav(2000));
      second->add_file("/C/Music/Delta.wav", sine_wav(8000));
      medium.swap(second);
      load(f, 12, "Delta");
      ASSERT_TRUE(f.m->has_cache("Delta")) << f.events.back();
      EXPECT_EQ(count(f.events, "Scanning filesystem on 10.0.0.1/C/ for audio files..."), 2u);
      EXPECT_TRUE(has(f.events, "Processing /Music/Delta.wav (16044 bytes)..."));
      EXPECT_EQ(handed_bytes(f, "Delta"), waveform_bytes(8000));
    }
  }
}

// A medium without a database has no export whose attributes tell a swap:
// a title found in its cached file list is looked up afresh before the
// listed handle and size are trusted. Swapped for a stick whose Delta.wav is
// twice as long, under the same handles or under stale ones, the medium is
// walked again and Delta's whole file is read; on the same stick the cached
// list serves.
TEST(MediaChange, AMediumWithoutADatabaseIsWalkedAgainBeforeItsListIsTrusted) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> swapped_generation;
    std::size_t walks;
  };
  const std::vector<Case> cases = {
      {"the same stick", std::nullopt, 1},
      {"another stick, the same handles", 0u, 2},
      {"another stick, stale handles", 1u, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Medium medium;
    medium.fs->add_file("/C/Music/Gamma.wav", sine_wav(4000));
    medium.fs->add_file("/C/Music/Delta.wav", sine_wav(c.swapped_generation ? 4000 : 8000));
    ManagerFixture f(true, medium.options());
    load(f, 9, "Gamma");
    ASSERT_TRUE(f.m->has_cache("Gamma"));
    if (c.swapped_generation) {
      auto second = std::make_shared<FixtureFs>(*c.swapped_generation);
      second->add_file("/C/Music/Gamma.wav", sine_wav(2000));
      second->add_file("/C/Music/Delta.wav", sine_wav(8000));
      medium.swap(second);
    }
    load(f, 12, "Delta");
    ASSERT_TRUE(f.m->has_cache("Delta")) << f.events.back();
    EXPECT_EQ(count(f.events, "Scanning filesystem on 10.0.0.1/C/ for audio files..."), c.walks);
    EXPECT_TRUE(has(f.events, "Processing /Music/Delta.wav (16044 bytes)..."));
    EXPECT_EQ(handed_bytes(f, "Delta"), waveform_bytes(8000));
  }
}

// The export changes in place on the same stick (the same handle and file id):
// another size or another time is a change; nothing else costs a new read.
TEST(MediaChange, TheExportsAttributesDecideARead) {
  const Bytes two = export_pdb({{7, "/a.wav", "Alpha"}, {8, "/b.wav", "Second"}});
  const Bytes three = export_pdb({{7, "/a.wav", "Alpha"}, {8, "/b.wav", "Second"}, {9, "/c.wav", "Third"}});
  ASSERT_EQ(two.size(), three.size());  // one page either way: a row more is not a size change
  struct Case {
    std::string name;
    Bytes rewritten;
    std::uint32_t mtime;
    bool read_again;
  };
  Bytes longer = three;
  longer.resize(longer.size() + 4096);
  const std::vector<Case> cases = {
      {"unchanged", two, 100, false},
      {"rewritten, longer", longer, 100, true},
      {"rewritten, same size, later", three, 101, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Medium medium;
    medium.fs->add_file(kPdbFile, two, 100);
    medium.fs->add_file("/C/a.wav", sine_wav(2000));
    medium.fs->add_file("/C/b.wav", sine_wav(2000));
    ManagerFixture f(true, medium.options());
    load(f, 7, "Alpha");
    medium.fs->replace_file(kPdbFile, c.rewritten, c.mtime);
    load(f, 8, "Second");
    EXPECT_TRUE(f.m->has_cache("Second"));
    EXPECT_EQ(count(f.events, "Looking for PDB on 10.0.0.1/C/..."), c.read_again ? 2u : 1u);
    EXPECT_EQ(has(f.events, "export.pdb on 10.0.0.1/C/ changed (media swapped?), reading the medium afresh"),
              c.read_again);
  }
}

// When the cached knowledge fails although the export looks the same, the
// lookup reads once more: the database, or the medium's files.
TEST(MediaChange, SecondRoads) {
  struct Case {
    std::string name;
    bool with_pdb;
    std::string second_title;
    bool found;
    std::vector<std::string> lines;  // in this order among the second load's lines
    std::size_t walks;
  };
  const std::vector<Case> cases = {
      {"the export rewritten with the same size and time",
       true,
       "Second",
       true,
       {"Track 8 not in PDB — re-reading the PDB on 10.0.0.1/C/ (media changed?)",
        "Looking for PDB on 10.0.0.1/C/...", "Processing export.pdb (8192 bytes)...",
        "PDB processed: 2 tracks", "Processing /Second.wav (8044 bytes)..."},
       0},
      {"a medium without a database",
       false,
       "Second",
       true,
       {"No PDB on 10.0.0.1/C/ — re-reading the PDB on 10.0.0.1/C/ (media changed?)",
        "Looking for PDB on 10.0.0.1/C/...", "No rekordbox PDB on 10.0.0.1/C/, will use filesystem scan",
        "No PDB on 10.0.0.1/C/, will scan filesystem",
        "Title \"Second\" not in cached file list, re-scanning...",
        "Scanning filesystem on 10.0.0.1/C/ for audio files...", "Found 2 audio files on 10.0.0.1/C/",
        "Matched after rescan: /Second.wav"},
       2},
      {"a title on neither list",
       false,
       "Third",
       false,
       {"Title \"Third\" not in cached file list, re-scanning...",
        "Scanning filesystem on 10.0.0.1/C/ for audio files...", "No filename match for title \"Third\""},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Medium medium;
    if (c.with_pdb)
      medium.fs->add_file(kPdbFile, export_pdb({{7, "/First.wav", "First"}, {6, "/x.wav", "x"}}));
    medium.fs->add_file("/C/First.wav", sine_wav(2000));
    ManagerFixture f(true, medium.options());
    load(f, 7, "First");
    ASSERT_TRUE(f.m->has_cache("First"));
    // Between the loads: a file is added, and the export (if any) names it in
    // place of another track, with the same size and time.
    medium.fs->add_file("/C/Second.wav", sine_wav(4000));
    if (c.with_pdb)
      medium.fs->replace_file(kPdbFile,
                              export_pdb({{7, "/First.wav", "First"}, {8, "/Second.wav", "Second"}}));
    const std::size_t first_lines = f.events.size();
    load(f, 8, c.second_title);
    EXPECT_EQ(f.m->has_cache(c.second_title), c.found);
    const std::vector<std::string> second(f.events.begin() + static_cast<std::ptrdiff_t>(first_lines),
                                          f.events.end());
    auto at = second.begin();
    for (const auto& line : c.lines) {
      at = std::find(at, second.end(), line);
      ASSERT_NE(at, second.end()) << "missing or out of order: " << line;
    }
    EXPECT_EQ(count(f.events, "Scanning filesystem on 10.0.0.1/C/ for audio files..."), c.walks);
  }
}

constexpr prolink::TrackRef usb(std::uint32_t id) { return {id, 0, 3}; }

// The per-deck update's gate on a track's back-off at `now`.
bool backed_off(waveform::WaveformManager& m, prolink::TrackRef track, rt::Instant now) {
  const auto at = run(m.backoff_entry(track));
  return at && !(now > *at && now - *at >= std::chrono::seconds(60));
}

// A stick without a database whose walk takes several budgets of 120 ms; the
// file named "One" is among the last it reaches.
void fill_big_stick(FixtureFs& fs) {
  for (int d = 0; d < 6; ++d)
    for (int i = 0; i < 10; ++i)
      fs.add_file(fmt::format("/C/Music/D{}/T{:03}x.wav", d, d * 10 + i), sine_wav(50));
  fs.add_file("/C/Zz/One.wav", sine_wav(2000));
}

struct Stick {
  std::string name;
  std::function<void(FixtureFs&)> fill;
  std::string failure_end;  // how DJ 1's failure line ends
};

const std::vector<Stick>& first_sticks() {
  static const std::vector<Stick> sticks = {
      {"a missing file",
       [](FixtureFs& fs) {
         fs.add_file(kPdbFile, export_pdb({{1, "/Contents/One.wav", "One"}}), 100);
         fs.add_file("/C/Contents/Other.wav", sine_wav(2000));
       },
       "(not trying again until the medium changes)"},
      {"an unreadable format",
       [](FixtureFs& fs) {
         fs.add_file(kPdbFile, export_pdb({{1, "/Contents/One.wav", "One"}}), 100);
         fs.add_file("/C/Contents/One.wav", Bytes(3000, 7));
       },
       "(backing off 1800s)"},
      {"no database, a part walk", fill_big_stick, "(backing off 60s)"},
  };
  return sticks;
}

// DJ 2's stick: track 1 is "Uno", found through its database or by its title.
std::shared_ptr<FixtureFs> second_stick(std::uint32_t generation, bool with_database) {
  auto fs = std::make_shared<FixtureFs>(generation);
  if (with_database) fs->add_file(kPdbFile, export_pdb({{1, "/Contents/Uno.wav", "Uno"}}), 200);
  fs->add_file("/C/Contents/Uno.wav", sine_wav(4000));
  return fs;
}

// Two DJs one after the other on one deck, whose sticks both number a track
// 1: DJ 1's fails, DJ 1 pulls the stick (the deck holds no track), DJ 2 puts
// theirs into the same slot and loads their track 1. Nothing DJ 1's stick
// taught (a back-off of any kind, where its walk stood) holds DJ 2's track.
TEST(MediaChange, BackToBackDjsWithTheSameIdOnOneDeck) {
  for (const std::uint32_t generation : {1u, 0u}) {
    for (const auto& first : first_sticks()) {
      SCOPED_TRACE(first.name + (generation ? ", stale handles" : ", the same handles"));
      Medium medium;
      medium.timing.walk_budget = std::chrono::milliseconds(120);
      first.fill(*medium.fs);
      auto options = medium.options();
      auto clock = std::make_shared<rt::ManualClock>();
      options.clock = clock;
      ManagerFixture f(true, std::move(options));
      load(f, 1, "One");
      ASSERT_FALSE(f.m->has_cache("One"));
      ASSERT_FALSE(f.events.empty());
      ASSERT_TRUE(f.events.back().ends_with(first.failure_end)) << f.events.back();

      run(f.m->set_deck_title(1, {}, ""));
      medium.swap(second_stick(generation, first.name != "no database, a part walk"));
      clock->advance(std::chrono::seconds(5));
      run(f.m->set_deck_title(1, usb(1), "Uno"));
      EXPECT_FALSE(backed_off(*f.m, usb(1), clock->now()));
      run(f.m->handle_track_load(kHost, "Uno", usb(1)));
      EXPECT_TRUE(f.m->has_cache("Uno")) << f.events.back();
      EXPECT_EQ(handed_bytes(f, "Uno"), waveform_bytes(4000));
    }
  }
}

// A stick swapped while no deck was seen to empty (another deck loads from
// the new stick first): the mount's root handle tells another medium, so
// the walk starts afresh there instead of going on with the old stick's.
TEST(MediaChange, AnotherRootHandleIsAnotherMedium) {
  Medium medium;
  medium.timing.walk_budget = std::chrono::milliseconds(120);
  fill_big_stick(*medium.fs);
  auto options = medium.options();
  auto clock = std::make_shared<rt::ManualClock>();
  options.clock = clock;
  ManagerFixture f(true, std::move(options));
  load(f, 1, "One");
  ASSERT_FALSE(f.m->has_cache("One"));
  ASSERT_TRUE(backed_off(*f.m, usb(1), clock->now()));

  medium.swap(second_stick(1, false));
  run(f.m->set_deck_title(2, usb(5), "Uno"));
  run(f.m->handle_track_load(kHost, "Uno", usb(5)));
  EXPECT_TRUE(f.m->has_cache("Uno")) << f.events.back();
  EXPECT_TRUE(has(f.events, "Root of 10.0.0.1/C/ changed (media swapped?), reading the medium afresh"));
}

// A track that a complete walk did not find waits for the medium to change.
// A rescan for another title that finds other files than the list it
// replaces is such a change: the waiting track is tried again, and found.
TEST(MediaChange, ARescanThatFindsOtherFilesLiftsWhatWaitedForTheMedium) {
  Medium medium;
  medium.fs->add_file("/C/Music/First.wav", sine_wav(2000));
  ManagerFixture f(true, medium.options());
  run(f.m->set_deck_title(1, usb(2), "Late"));
  run(f.m->handle_track_load(kHost, "Late", usb(2)));
  ASSERT_TRUE(f.events.back().ends_with("(not trying again until the medium changes)")) << f.events.back();

  medium.fs->add_file("/C/Music/Late.wav", sine_wav(2000));
  medium.fs->add_file("/C/Music/Other.wav", sine_wav(2000));
  run(f.m->set_deck_title(2, usb(3), "Other"));
  run(f.m->handle_track_load(kHost, "Other", usb(3)));
  ASSERT_TRUE(f.m->has_cache("Other"));
  EXPECT_FALSE(run(f.m->backoff_entry(usb(2))).has_value());
  run(f.m->handle_track_load(kHost, "Late", usb(2)));
  EXPECT_TRUE(f.m->has_cache("Late")) << f.events.back();
}

}  // namespace
