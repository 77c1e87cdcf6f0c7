#include "waveform/title_match.h"

#include <gtest/gtest.h>

namespace {

TEST(TitleMatch, NormalizeTokenizeAndBaseName) {
  EXPECT_EQ(waveform::normalize("01 - some_track (club mix)"), "some track club mix");
  EXPECT_EQ(waveform::normalize("  [x].y\u00a0z\u3000w "), "x y z w");
  EXPECT_EQ(waveform::normalize("2024"), "");
  EXPECT_EQ(waveform::tokenize("a bb é ccc"), (std::vector<std::string>{"bb", "é", "ccc"}));
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/x/Song.mp3", "Song"}, {"/x/a.b.flac", "a.b"}, {"/x/.mp3", ""},        {"/x/noext", "noext"},
      {"/x/dir/", "dir"},      {"/x/..", ""},          {"plain.wav", "plain"}, {"/x/Ünï.aiff", "Ünï"},
  };
  for (const auto& [path, base] : names) EXPECT_EQ(waveform::file_base_name(path), base) << path;
  EXPECT_EQ(waveform::lower("ÄÖÜ Straße"), "äöü straße");
}

struct MatchCase {
  std::string title;
  std::vector<std::string> paths;
  std::optional<std::size_t> expected;
};

TEST(TitleMatch, PassesInOrder) {
  const std::vector<MatchCase> cases = {
      {"Song", {"/x/01 Song.mp3", "/x/Song.mp3"}, 1},     // equal name beats earlier containment
      {"Song", {"/x/01 Song.mp3"}, 0},                    // name contains the title
      {"My Song (Extended Mix)", {"/a/my song.wav"}, 0},  // title contains a name of 7 bytes
      {"Ab", {"/a/ab.mp3"}, 0},                           // equal
      {"Abc", {"/a/xyz.mp3"}, std::nullopt},              // one word only
      {"Café Del Mar", {"/m/CAFÉ DEL MAR.m4a"}, 0},       // Unicode case
      {"Daft Punk feat. Pharrell", {"/m/01_pharrell-daft_punk.mp3"}, 0},     // every word, any order
      {"Alpha Beta", {"/m/beta gamma.mp3"}, std::nullopt},                   // two words, not all present
      {"Three Two One", {"/m/one two.mp3", "/m/two three.mp3"}, 0},          // two of three: the earlier wins
      {"Four Three Two One", {"/m/one two.mp3", "/m/one two four.mp3"}, 1},  // three of four needed
      {"Song", {}, std::nullopt},
      {"", {"/x/a.mp3"}, std::nullopt},
      {"track", {"/x/noext"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(waveform::match_title_index(c.paths, c.title), c.expected) << c.title;
}

}  // namespace
