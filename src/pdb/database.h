#pragma once
// Reader of a medium's export database: the tracks by id (title, path, file
// type), the playlist tree and the playlist entries. A pure function over one
// buffer; every multi-byte field of the file is little-endian.
//
// File header:   +4 u32 page size, +8 u32 table count, +28 table directory
//                (16 bytes each: +0 type, +8 first page, +12 last page).
// Page header:   +12 u32 next page, +24 13-bit row-offset count, +27 flags
//                (0x40: no rows for this reader), +40 row heap.
// Row index:     groups of up to 16 slots backwards from the page end; group
//                g ends at page size - 36 g: presence flags at end - 4, slot j's
//                offset (from byte 40) at end - 6 - 2 j.
// Track row:     +0x48 id, +0x5A file type, +0x5E 21 string offsets (17 title,
//                20 path). Playlist tree row: +0 parent, +8 sort order, +12 id,
//                +16 folder flag, +20 name. Playlist entry: +0 index, +4 track,
//                +8 playlist.
//
// The file is hostile input: the parse costs time and memory in step with its
// size. Each page is read at most once in a parse, only the first directory
// entry of each table type is walked, a page gives at most as many rows as its
// heap holds (its size over the table's smallest row) and its strings together
// decode at most its own bytes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace pdb {

// Largest database taken from a player; a larger file is a download error.
inline constexpr std::uint64_t kMaxDatabaseBytes = 256ull * 1024 * 1024;
// Smallest page that holds the header fields read (the next-page link at 12).
inline constexpr std::uint32_t kMinPageSize = 16;
inline constexpr std::uint32_t kMaxPageSize = 65536;

struct TrackInfo {
  std::uint32_t id = 0;
  std::string title;
  std::string path;
  std::string file_type;
  bool operator==(const TrackInfo&) const = default;
};

struct PlaylistNode {
  std::uint32_t id = 0;
  std::uint32_t parent_id = 0;
  std::uint32_t sort_order = 0;
  bool is_folder = false;
  std::string name;
  bool operator==(const PlaylistNode&) const = default;
};

struct PlaylistEntry {
  std::uint32_t entry_index = 0;
  std::uint32_t track_id = 0;
  std::uint32_t playlist_id = 0;
  bool operator==(const PlaylistEntry&) const = default;
};

// What the parse saw, for the caller's debug lines.
struct ParseCounts {
  std::uint32_t page_size = 0;
  std::uint32_t num_tables = 0;
  std::size_t data_len = 0;
  // Table directory entries that lie inside the file (at most num_tables).
  std::size_t directory_entries = 0;
  // Distinct track ids after each track table, in directory order.
  std::vector<std::size_t> tracks_after_table;
  // Pages whose rows were read or passed over.
  std::size_t pages_read = 0;
};

struct Database {
  struct TableEntry {
    std::uint32_t table_type = 0;
    std::uint32_t first_page = 0;
    std::uint32_t last_page = 0;
  };

  std::unordered_map<std::uint32_t, TrackInfo> tracks;
  std::vector<PlaylistNode> playlist_nodes;
  std::vector<PlaylistEntry> playlist_entries;
  ParseCounts counts;

  // Fails only with "PDB too short: {} bytes" or "invalid page size: {}".
  // Pure and blocking: a caller on the runtime runs it on the blocking pool.
  static std::expected<Database, std::string> parse(std::span<const std::uint8_t> data);
};

// Positions (from the page start) of the page's present rows, group 0 first.
std::vector<std::size_t> iter_rows(std::span<const std::uint8_t> page);
// The string starting at `offset` in the page; empty for anything unusable.
std::string decode_dsql_string(std::span<const std::uint8_t> page, std::size_t offset);
// UTF-16 code units as text, trailing U+0000 removed.
std::string decode_utf16(std::span<const std::uint8_t> bytes, bool little_endian);
// "MP3", "WAV", ... or "0x" and the code in lowercase hexadecimal.
std::string file_type_name(std::uint16_t code);

// The reader's DEBUG lines ("[PDB] ...") for a finished parse, written by the caller.
void log_parse(const Database& db);

}  // namespace pdb
