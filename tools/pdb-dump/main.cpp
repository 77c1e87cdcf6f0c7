// pdb-dump FILE: prints an export database as JSON lines, one per track
// ({"track": {...}}, by ascending id), playlist node ({"node": {...}}) and
// playlist entry ({"entry": {...}}), then {"counts": {...}}.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "pdb/database.h"

constexpr const char* kUsage = "usage: pdb-dump FILE\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // An argument starting with "--" is taken for an unknown option, so a file with such a name
  // needs a path in front, as in ./--x.
  if (argc != 2 || std::string_view(argv[1]).starts_with("--")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pdb-dump: cannot open %s\n", argv[1]);
    return 1;
  }
  // Seeking to the end gives the size, so an oversized file is refused before its contents are
  // read into memory. A failed tellg() returns -1, which the cast turns into the largest 64-bit
  // value.
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (size > pdb::kMaxDatabaseBytes) {
    std::fprintf(stderr, "pdb-dump: file larger than %llu bytes\n",
                 static_cast<unsigned long long>(pdb::kMaxDatabaseBytes));
    return 1;
  }
  // The iterators below read from the current position and would find nothing if it stayed at the
  // end.
  in.seekg(0);
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  const auto db = pdb::Database::parse(data);
  if (!db) {
    std::fprintf(stderr, "pdb-dump: %s\n", db.error().c_str());
    return 1;
  }
  // Invalid text was already replaced by U+FFFD, so dumping cannot throw.
  const auto line = [](const nlohmann::json& j) { std::cout << j.dump() << '\n'; };
  // Ids are copied out and sorted so that the output does not depend on the iteration order of
  // tracks, and two dumps can be compared line by line.
  std::vector<std::uint32_t> ids;
  ids.reserve(db->tracks.size());
  for (const auto& [id, t] : db->tracks) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (auto id : ids) {
    const auto& t = db->tracks.at(id);
    line({{"track", {{"id", t.id}, {"title", t.title}, {"path", t.path}, {"file_type", t.file_type}}}});
  }
  // Nodes and entries keep the order the parser left them in; unlike tracks they are not sorted.
  for (const auto& n : db->playlist_nodes) {
    line({{"node",
           {{"id", n.id},
            {"parent_id", n.parent_id},
            {"sort_order", n.sort_order},
            {"is_folder", n.is_folder},
            {"name", n.name}}}});
  }
  for (const auto& e : db->playlist_entries) {
    line({{"entry",
           {{"entry_index", e.entry_index}, {"track_id", e.track_id}, {"playlist_id", e.playlist_id}}}});
  }
  // Written last, so a reader that finds this line knows the dump got past all the records.
  line({{"counts",
         {{"tracks", db->tracks.size()},
          {"playlist_nodes", db->playlist_nodes.size()},
          {"playlist_entries", db->playlist_entries.size()}}}});
  return 0;
}
