#include "pdb/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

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

// Where a string's text lies in its page: the kind byte and the body bytes
// its text is decoded from (for a short string, those after the kind byte).
struct StringBody {
  std::uint8_t kind = 0;
  Span body;
};

std::optional<StringBody> locate_string(Span page, std::size_t offset) {
  const std::uint64_t s = offset;
  const std::uint64_t p = page.size();
  if (s >= p) return std::nullopt;
  const std::uint8_t kind = page[offset];
  if (kind & 1) {
    if (kind < 4) return std::nullopt;
    const std::uint64_t end = std::min<std::uint64_t>(s + kind / 2, p);
    return StringBody{kind, page.subspan(offset + 1, static_cast<std::size_t>(end - s - 1))};
  }
  if (s + kLongHeaderBytes > p) return std::nullopt;
  // The length counts the 4-byte header, so the body is length - 4 bytes and
  // ends at s + length; a string that runs past the page is cut at its end.
  const std::uint64_t n = *rt::le16_at(page, offset + 1);
  if (n <= kLongHeaderBytes) return std::nullopt;
  std::uint64_t body_len = n - kLongHeaderBytes;
  if (s + n > p) body_len = p - s - kLongHeaderBytes;
  if (body_len == 0) return std::nullopt;
  return StringBody{kind, page.subspan(offset + kLongHeaderBytes, static_cast<std::size_t>(body_len))};
}

std::string decode_body(const StringBody& b) {
  if (b.kind & 1) return text_to_nul(b.body);
  if (b.kind & 0x40) return text_to_nul(b.body);
  if (b.kind & 0x10) return decode_utf16(b.body, (b.kind & 0x80) != 0);
  if (b.kind & 0x20) {
    std::string t = rt::sanitize_utf8(b.body);
    strip_trailing_nuls(t);
    return t;
  }
  return text_to_nul(b.body);
}

// One page as the rows of one table read it. The strings of a page's rows lie
// side by side in its heap, so together they hold at most the page's bytes:
// a string that would take the page past them (rows that overlap, in a
// crafted file) gives an empty text instead of decoding the same bytes again.
class PageReader {
 public:
  explicit PageReader(Span page) : page_(page), string_budget_(page.size()) {}

  std::string string_at(std::size_t offset) {
    const auto b = locate_string(page_, offset);
    if (!b || b->body.size() > string_budget_) return {};
    string_budget_ -= b->body.size();
    return decode_body(*b);
  }

  void read_track(std::size_t row, Database& db) {
    if (!rt::fits(page_.size(), row, kTrackMinBytes)) return;
    rt::FieldReader r(page_);
    const std::uint32_t id = r.le32(row + kTrackIdOffset);
    if (id == 0) return;
    TrackInfo t;
    t.id = id;
    t.file_type = file_type_name(r.le16(row + kTrackFileTypeOffset));
    if (rt::fits(page_.size(), row, kTrackStringsEnd)) {
      t.title = string_at(row + r.le16(row + kTrackStringsOffset + 2 * kTitleString));
      t.path = string_at(row + r.le16(row + kTrackStringsOffset + 2 * kPathString));
    }
    db.tracks.insert_or_assign(id, std::move(t));
  }

  void read_node(std::size_t row, Database& db) {
    if (!rt::fits(page_.size(), row, kNodeMinBytes)) return;
    rt::FieldReader r(page_);
    db.playlist_nodes.push_back(PlaylistNode{r.le32(row + 12), r.le32(row + 0), r.le32(row + 8),
                                             r.le32(row + 16) != 0, string_at(row + 20)});
  }

  void read_entry(std::size_t row, Database& db) {
    if (!rt::fits(page_.size(), row, kEntryMinBytes)) return;
    rt::FieldReader r(page_);
    db.playlist_entries.push_back(PlaylistEntry{r.le32(row + 0), r.le32(row + 4), r.le32(row + 8)});
  }

 private:
  Span page_;
  std::size_t string_budget_;
};

// The fewest bytes one row of the table takes; rows do not overlap in a real
// page, so a page's heap holds at most its size over this many rows.
std::size_t min_row_bytes(std::uint32_t table_type) {
  switch (table_type) {
    case kTableTracks:
      return kTrackMinBytes;
    case kTablePlaylistTree:
      return kNodeMinBytes;
    default:
      return kEntryMinBytes;
  }
}

// The walks of one parse. A page is read at most once in the whole parse,
// whichever table names it, so that directory entries naming the same pages
// cost nothing more: the cost of a parse is in step with the file's size.
class TableWalker {
 public:
  TableWalker(Span data, std::uint32_t page_size, Database& db)
      : data_(data), page_size_(page_size), visited_(data.size() / page_size, false), db_(db) {}

  void walk(const Database::TableEntry& table) {
    const std::size_t max_rows =
        (page_size_ - std::min<std::size_t>(page_size_, kHeapOffset)) / min_row_bytes(table.table_type);
    std::uint32_t current = table.first_page;
    // Pages wholly inside the file are the ones in visited_; any other ends the walk.
    while (current < visited_.size() && !visited_[current]) {
      visited_[current] = true;
      ++db_.counts.pages_read;
      const Span page = data_.subspan(std::size_t{current} * page_size_, page_size_);
      const bool no_rows = page_size_ > kPageFlagsOffset && (page[kPageFlagsOffset] & kFlagNoRows) != 0;
      if (!no_rows) read_rows(page, table.table_type, max_rows);
      if (current == table.last_page) return;
      current = *rt::le32_at(page, kNextPageOffset);  // page_size >= kMinPageSize holds the link
    }
  }

 private:
  void read_rows(Span page, std::uint32_t table_type, std::size_t max_rows) {
    PageReader reader(page);
    std::size_t read = 0;
    for (std::size_t row : iter_rows(page)) {
      if (read++ == max_rows) return;
      switch (table_type) {
        case kTableTracks:
          reader.read_track(row, db_);
          break;
        case kTablePlaylistTree:
          reader.read_node(row, db_);
          break;
        default:
          reader.read_entry(row, db_);
          break;
      }
    }
  }

  Span data_;
  std::uint32_t page_size_;
  std::vector<bool> visited_;
  Database& db_;
};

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
  const auto b = locate_string(page, offset);
  return b ? decode_body(*b) : std::string();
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
  TableWalker walker(data, page_size, db);
  // A table type is read from its first directory entry only; a real file
  // has one entry per type.
  bool read_type[3] = {false, false, false};
  for (std::uint64_t k = 0; k < db.counts.num_tables; ++k) {
    const std::uint64_t at = kDirectoryOffset + kDirectoryEntryBytes * k;
    if (!rt::fits(data.size(), at, kDirectoryEntryBytes)) break;
    ++db.counts.directory_entries;
    const auto e = static_cast<std::size_t>(at);
    const TableEntry table{r.le32(e), r.le32(e + 8), r.le32(e + 12)};
    std::size_t slot = 0;
    if (table.table_type == kTableTracks)
      slot = 0;
    else if (table.table_type == kTablePlaylistTree)
      slot = 1;
    else if (table.table_type == kTablePlaylistEntries)
      slot = 2;
    else
      continue;
    if (read_type[slot]) continue;
    read_type[slot] = true;
    walker.walk(table);
    if (table.table_type == kTableTracks) db.counts.tracks_after_table.push_back(db.tracks.size());
  }
  return db;
}

}  // namespace pdb
