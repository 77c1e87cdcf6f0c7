/*
 * Checks the PDB parser, its string and row helpers, its debug log and the pdb-dump tool. A Python
 * script writes the databases, each beside a JSON file with the values or the error to expect. One
 * test parses every such pair and compares through as_json(), and the tool test holds the output
 * of pdb-dump against the same JSON for main.pdb. The string and row tests need no files and work
 * on small pages built in place.
 */
#include "pdb/database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "rt/log.h"
#include "support/log_capture.h"
#include "support/netns.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The synthetic databases, written once per test program by the generator script.
const fs::path& cases_dir() {
  // The static local runs the generator on the first call only, and later calls reuse the folder.
  // The process id in its name keeps test programs that run at the same time apart.
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("pdb-cases-" + std::to_string(::getpid()));
    const int rc = test_support::run_command(
        {"/usr/bin/python3", std::string(VB_SOURCE_DIR) + "/tests/pdb/make_pdb.py", d.string()});
    EXPECT_EQ(rc, 0);
    return d;
  }();
  return dir;
}

// A file that cannot be opened gives an empty vector, so a missing database shows up as a parse
// failure and not as a read error.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

json as_json(const pdb::Database& db) {
  // JSON arrays compare element by element, so the ordered map puts the tracks in id order
  // whatever order db.tracks has. Nodes and entries stay in the parser's order, which is thereby
  // checked too.
  std::map<std::uint32_t, json> tracks;
  for (const auto& [id, t] : db.tracks) {
    tracks[id] = {{"id", t.id}, {"title", t.title}, {"path", t.path}, {"file_type", t.file_type}};
  }
  json out = {{"tracks", json::array()}, {"nodes", json::array()}, {"entries", json::array()}};
  for (auto& [id, t] : tracks) out["tracks"].push_back(t);
  for (const auto& n : db.playlist_nodes) {
    out["nodes"].push_back({{"id", n.id},
                            {"parent_id", n.parent_id},
                            {"sort_order", n.sort_order},
                            {"is_folder", n.is_folder},
                            {"name", n.name}});
  }
  for (const auto& e : db.playlist_entries) {
    out["entries"].push_back(
        {{"entry_index", e.entry_index}, {"track_id", e.track_id}, {"playlist_id", e.playlist_id}});
  }
  return out;
}

TEST(PdbDatabase, SyntheticFilesGiveTheGeneratorsValues) {
  std::size_t checked = 0;
  for (const auto& entry : fs::directory_iterator(cases_dir())) {
    // The JSON file leads to its database: main.json is checked against main.pdb.
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    const json expected = json::parse(in);
    auto pdb_path = entry.path();
    pdb_path.replace_extension(".pdb");
    const auto db = pdb::Database::parse(read_file(pdb_path));
    const std::string name = entry.path().stem().string();
    if (expected.contains("error")) {
      // ASSERT here and below, because error() may only be read after a failure and *db only after
      // a success.
      ASSERT_FALSE(db) << name;
      EXPECT_EQ(db.error(), expected["error"].get<std::string>()) << name;
    } else {
      ASSERT_TRUE(db) << name << ": " << db.error();
      const json got = as_json(*db);
      EXPECT_EQ(got["tracks"], expected["tracks"]) << name;
      EXPECT_EQ(got["nodes"], expected["nodes"]) << name;
      EXPECT_EQ(got["entries"], expected["entries"]) << name;
      if (expected.contains("directory_entries")) {
        EXPECT_EQ(db->counts.directory_entries, expected["directory_entries"].get<std::size_t>()) << name;
      }
    }
    ++checked;
  }
  // Without this, a generator that wrote nothing would let the test pass with no case checked.
  EXPECT_GT(checked, 10u);
}

TEST(PdbDatabase, DebugLinesComeFromTheCounts) {
  const auto db = pdb::Database::parse(read_file(cases_dir() / "main.pdb"));
  ASSERT_TRUE(db);
  test_support::LogCapture logs;
  rt::set_level(spdlog::level::debug);
  pdb::log_parse(*db);
  EXPECT_EQ(logs.count("[PDB] pageSize=4096 numTables=4 dataLen=32768"), 1u);
  // The next line expected starts with the same words. With both logged, a count of one holds only
  // if whole lines are compared.
  EXPECT_EQ(logs.count("[PDB] parsed 33 tracks"), 1u);
  EXPECT_EQ(logs.count("[PDB] parsed 33 tracks, 3 playlist nodes, 3 playlist entries"), 1u);
}

TEST(PdbStrings, EdgeCases) {
  struct Case {
    std::vector<std::uint8_t> page;
    std::size_t offset;
    std::string text;
  };
  // In the short form the halved first byte is the length and counts itself: 0x09 gives 4, so
  // three characters. The long forms have a 16-bit length, low byte first, that includes the four
  // header bytes: 5 leaves one character, and 3 or 4 leave none. After 0x90 characters are two
  // bytes with the low one first, after 0x10 with the high one first, so a length of 10 leaves six
  // bytes, or "abc".
  const std::vector<Case> cases = {
      {{0x09, 'a', 'b', 'c'}, 0, "abc"},
      {{0x09, 'a', 'b'}, 0, "ab"},  // the short string is cut at the page end
      {{0x03, 'x'}, 0, ""},
      {{0x09, 'a', 'b', 'c'}, 4, ""},  // offset at the page end
      {{0x09, 'a', 'b', 'c'}, 9, ""},
      {{0x40, 3, 0, 0, 'x'}, 0, ""},
      {{0x40, 4, 0, 0, 'x'}, 0, ""},
      {{0x40, 5, 0, 0, 'x', 'y'}, 0, "x"},
      {{0x40, 0xFF, 0xFF, 0, 'l', 'o', 'n', 'g'}, 0, "long"},  // cut at the page end
      {{0x90, 10, 0, 0, 'a', 0, 'b', 0, 'c', 0, 'd', 0}, 0, "abc"},
      {{0x10, 10, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 'd'}, 0, "abc"},
      {{0x90, 9, 0, 0, 'a', 0, 'b', 0, 'c'}, 0, "ab"},  // odd body: the last byte is ignored
      {{0x40, 10}, 0, ""},                              // header past the page
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(pdb::decode_dsql_string(cases[i].page, cases[i].offset), cases[i].text) << i;
  }
}

TEST(PdbRows, TruncatedIndexGroupsEndTheScan) {
  // A 64-byte page announcing 40 rows: group 0 (16 slots) needs 36 bytes
  // below the end and would start before the heap, so no rows are read.
  std::vector<std::uint8_t> page(64, 0xFF);
  page[24] = 40;
  page[25] = 0;
  // 64 - 36 = 28, which is below the heap's start at byte 40.
  EXPECT_TRUE(pdb::iter_rows(page).empty());
  // Rows whose offsets point past the page are passed over.
  std::vector<std::uint8_t> small(48, 0);
  small[24] = 1;
  // The group is laid out backwards from the page end: the presence bits at -4, then the offset of
  // slot 0 at -6.
  small[48 - 4] = 1;     // slot 0 present
  small[48 - 6] = 0xF0;  // offset 0xF0: past the page
  EXPECT_TRUE(pdb::iter_rows(small).empty());
  // Offsets count from the heap's start at byte 40, so 2 gives 42, while 0xF0 gave 280 in a page
  // of 48 bytes.
  small[48 - 6] = 2;
  EXPECT_EQ(pdb::iter_rows(small), (std::vector<std::size_t>{42}));
}

// Runs pdb-dump and returns its lines.
std::vector<std::string> dump_lines(const fs::path& file) {
  // Needs the tool to be built already, as it is run from the build folder.
  const auto [rc, out] =
      test_support::run_capture({std::string(VB_BUILD_DIR) + "/tools/pdb-dump/pdb-dump", file.string()});
  EXPECT_EQ(rc, 0);
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(PdbDumpTool, PrintsJsonLines) {
  const auto lines = dump_lines(cases_dir() / "main.pdb");
  std::ifstream in(cases_dir() / "main.json");
  const json expected = json::parse(in);
  json tracks = json::array(), nodes = json::array(), entries = json::array();
  json counts;
  for (const auto& l : lines) {
    const json j = json::parse(l);
    // Each line is an object with a single key, which tells what kind of record it holds.
    ASSERT_EQ(j.size(), 1u) << l;
    if (j.contains("track")) tracks.push_back(j["track"]);
    if (j.contains("node")) nodes.push_back(j["node"]);
    if (j.contains("entry")) entries.push_back(j["entry"]);
    if (j.contains("counts")) counts = j["counts"];
  }
  // The arrays were filled in the order of printing, so the tool has to print its records in the
  // order of the JSON file, tracks by id.
  EXPECT_EQ(tracks, expected["tracks"]);
  EXPECT_EQ(nodes, expected["nodes"]);
  EXPECT_EQ(entries, expected["entries"]);
  // The counts have to be the last line printed.
  EXPECT_EQ(json::parse(lines.back()),
            (json{{"counts", {{"tracks", 33}, {"playlist_nodes", 3}, {"playlist_entries", 3}}}}));
}

}  // namespace
