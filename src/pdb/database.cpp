#include "pdb/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "rt/bytes.h"
#include "rt/utf.h"

namespace pdb {

namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kPageSizeOffset = 4;
constexpr std::size_t kNumTablesOffset = 8;
constexpr std::size_t kDirectoryOffset = 28;
constexpr std::size_t kDirectoryEntryBytes = 16;

constexpr std::uint32_t kTableTracks = 0;
constexpr std::uint32_t kTablePlaylistTree = 7;
constexpr std::uint32_t kTablePlaylistEntries = 8;

constexpr std::size_t kNextPageOffset = 12;
constexpr std::size_t kRowCountOffset = 24;
constexpr std::size_t kPageFlagsOffset = 27;
constexpr std::uint8_t kFlagNoRows = 0x40;
constexpr std::size_t kHeapOffset = 40;
constexpr std::size_t kGroupSlots = 16;
constexpr std::size_t kGroupStride = 36;

constexpr std::size_t kTrackIdOffset = 0x48;
constexpr std::size_t kTrackFileTypeOffset = 0x5A;
constexpr std::size_t kTrackStringsOffset = 0x5E;
constexpr std::size_t kTrackMinBytes = 98;
constexpr std::size_t kTrackStringsEnd = 136;
constexpr std::size_t kTitleString = 17;
constexpr std::size_t kPathString = 20;

constexpr std::size_t kNodeMinBytes = 20;
constexpr std::size_t kEntryMinBytes = 12;

constexpr std::size_t kLongHeaderBytes = 4;

// Bytes up to the first NUL, decoded as UTF-8.
std::string text_to_nul(Span b) {
  const auto nul = std::find(b.begin(), b.end(), std::uint8_t{0});
  return rt::sanitize_utf8(b.first(static_cast<std::size_t>(nul - b.begin())));
}

void strip_trailing_nuls(std::string& s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
}

void read_track(Span page, std::size_t row, Database& db) {
  if (!rt::fits(page.size(), row, kTrackMinBytes)) return;
  rt::FieldReader r(page);
  const std::uint32_t id = r.le32(row + kTrackIdOffset);
  if (id == 0) return;
  TrackInfo t;
  t.id = id;
  t.file_type = file_type_name(r.le16(row + kTrackFileTypeOffset));
  if (rt::fits(page.size(), row, kTrackStringsEnd)) {
    t.title = decode_dsql_string(page, row + r.le16(row + kTrackStringsOffset + 2 * kTitleString));
    t.path = decode_dsql_string(page, row + r.le16(row + kTrackStringsOffset + 2 * kPathString));
  }
  db.tracks.insert_or_assign(id, std::move(t));
}

void read_node(Span page, std::size_t row, Database& db) {
  if (!rt::fits(page.size(), row, kNodeMinBytes)) return;
  rt::FieldReader r(page);
  db.playlist_nodes.push_back(PlaylistNode{r.le32(row + 12), r.le32(row + 0), r.le32(row + 8),
                                           r.le32(row + 16) != 0, decode_dsql_string(page, row + 20)});
}

void read_entry(Span page, std::size_t row, Database& db) {
  if (!rt::fits(page.size(), row, kEntryMinBytes)) return;
  rt::FieldReader r(page);
  db.playlist_entries.push_back(PlaylistEntry{r.le32(row + 0), r.le32(row + 4), r.le32(row + 8)});
}

void walk_table(Span data, std::uint32_t page_size, const Database::TableEntry& table, Database& db) {
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = table.first_page;
  while (visited.insert(current).second) {
    const std::uint64_t start = std::uint64_t{current} * page_size;
    if (start + page_size > data.size()) return;
    const Span page = data.subspan(static_cast<std::size_t>(start), page_size);
    const bool no_rows = page_size > kPageFlagsOffset && (page[kPageFlagsOffset] & kFlagNoRows) != 0;
    if (!no_rows) {
      for (std::size_t row : iter_rows(page)) {
        switch (table.table_type) {
          case kTableTracks:
            read_track(page, row, db);
            break;
          case kTablePlaylistTree:
            read_node(page, row, db);
            break;
          case kTablePlaylistEntries:
            read_entry(page, row, db);
            break;
          default:
            break;
        }
      }
    }
    if (current == table.last_page) return;
    current = *rt::le32_at(page, kNextPageOffset);  // page_size >= kMinPageSize holds the link
  }
}

}  // namespace

std::string file_type_name(std::uint16_t code) {
  switch (code) {
    case 0:
      return "Unknown";
    case 1:
      return "MP3";
    case 4:
      return "M4A";
    case 5:
      return "FLAC";
    case 11:
      return "WAV";
    case 12:
      return "AIFF";
    default:
      return fmt::format("0x{:x}", code);
  }
}

std::string decode_utf16(Span bytes, bool little_endian) {
  if (bytes.size() < 2) return {};
  std::string s = rt::utf16_bytes_to_utf8(bytes, little_endian);
  strip_trailing_nuls(s);
  return s;
}

std::string decode_dsql_string(Span page, std::size_t offset) {
  const std::uint64_t s = offset;
  const std::uint64_t p = page.size();
  if (s >= p) return {};
  const std::uint8_t kind = page[offset];
  if (kind & 1) {
    if (kind < 4) return {};
    const std::uint64_t end = std::min<std::uint64_t>(s + kind / 2, p);
    return text_to_nul(page.subspan(offset + 1, static_cast<std::size_t>(end - s - 1)));
  }
  if (s + kLongHeaderBytes > p) return {};
  // The length counts the 4-byte header, so the body is length - 4 bytes and
  // ends at s + length; a string that runs past the page is cut at its end.
  const std::uint64_t n = *rt::le16_at(page, offset + 1);
  if (n <= kLongHeaderBytes) return {};
  std::uint64_t body_len = n - kLongHeaderBytes;
  if (s + n > p) body_len = p - s - kLongHeaderBytes;
  if (body_len == 0) return {};
  const Span body = page.subspan(offset + kLongHeaderBytes, static_cast<std::size_t>(body_len));
  if (kind & 0x40) return text_to_nul(body);
  if (kind & 0x10) return decode_utf16(body, (kind & 0x80) != 0);
  if (kind & 0x20) {
    std::string t = rt::sanitize_utf8(body);
    strip_trailing_nuls(t);
    return t;
  }
  return text_to_nul(body);
}

std::vector<std::size_t> iter_rows(Span page) {
  std::vector<std::size_t> rows;
  if (page.size() < kHeapOffset) return rows;
  const std::size_t count = page[kRowCountOffset] + 256u * (page[kRowCountOffset + 1] & 0x1F);
  const std::size_t groups = (count + kGroupSlots - 1) / kGroupSlots;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint64_t back = kGroupStride * g;
    const std::size_t n = std::min(count - kGroupSlots * g, kGroupSlots);
    if (back + 2 * n + 4 > page.size() || page.size() - back - 2 * n - 4 < kHeapOffset) break;
    const std::size_t end = static_cast<std::size_t>(page.size() - back);
    const std::uint16_t present = *rt::le16_at(page, end - 4);
    for (std::size_t j = 0; j < n; ++j) {
      if (!(present & (1u << j))) continue;
      const std::size_t row = kHeapOffset + *rt::le16_at(page, end - 6 - 2 * j);
      if (row < page.size()) rows.push_back(row);
    }
  }
  return rows;
}

std::expected<Database, std::string> Database::parse(Span data) {
  if (data.size() < kHeaderBytes) return std::unexpected(fmt::format("PDB too short: {} bytes", data.size()));
  rt::FieldReader r(data);
  const std::uint32_t page_size = r.le32(kPageSizeOffset);
  // Pages below 16 bytes cannot hold the next-page link.
  if (page_size < kMinPageSize || page_size > kMaxPageSize) {
    return std::unexpected(fmt::format("invalid page size: {}", page_size));
  }
  Database db;
  db.counts.page_size = page_size;
  db.counts.num_tables = r.le32(kNumTablesOffset);
  db.counts.data_len = data.size();
  for (std::uint64_t k = 0; k < db.counts.num_tables; ++k) {
    const std::uint64_t at = kDirectoryOffset + kDirectoryEntryBytes * k;
    if (!rt::fits(data.size(), at, kDirectoryEntryBytes)) break;
    ++db.counts.directory_entries;
    const auto e = static_cast<std::size_t>(at);
    const TableEntry table{r.le32(e), r.le32(e + 8), r.le32(e + 12)};
    if (table.table_type != kTableTracks && table.table_type != kTablePlaylistTree &&
        table.table_type != kTablePlaylistEntries) {
      continue;
    }
    walk_table(data, page_size, table, db);
    if (table.table_type == kTableTracks) db.counts.tracks_after_table.push_back(db.tracks.size());
  }
  return db;
}

}  // namespace pdb
