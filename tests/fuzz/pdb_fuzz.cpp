// Arbitrary bytes as an export database, and as one page for the row index
// and the string decoder. Broken invariants trap, and so does a parse whose
// cost is out of step with the input's size: more pages read than the file
// holds, more rows than its bytes hold at the smallest row (12 bytes), or
// more text than its bytes decode to (3 bytes each at most, U+FFFD for one).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "pdb/database.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (const auto db = pdb::Database::parse(in)) {
    std::size_t text = 0;
    for (const auto& [id, t] : db->tracks) {
      check(id != 0 && t.id == id);
      text += t.title.size() + t.path.size();
    }
    for (const auto& n : db->playlist_nodes) text += n.name.size();
    check(db->counts.data_len == size);
    check(db->counts.pages_read <= size / db->counts.page_size);
    check(db->tracks.size() + db->playlist_nodes.size() + db->playlist_entries.size() <= size / 12);
    check(text <= 3 * size);
    check(db->counts.tracks_after_table.size() <= 1);
  }
  for (std::size_t row : pdb::iter_rows(in)) check(row >= 40 && row < size);
  // The string decoder at the start, at an offset the input picks, and at
  // the last bytes, where its bounds matter: each call may decode up to the
  // whole input, so not at every offset.
  for (std::size_t back = 1; back <= 5 && back <= size; ++back)
    (void)pdb::decode_dsql_string(in, size - back);
  (void)pdb::decode_dsql_string(in, 0);
  if (size > 0) (void)pdb::decode_dsql_string(in, data[0] % size);
  // The decoder goes code unit by code unit: a longer text reaches nothing
  // more, and decoding all of every input would take most of the time.
  (void)pdb::decode_utf16(in.first(std::min<std::size_t>(size, 1024)), size % 2 == 0);
  return 0;
}

// Every directory entry names one page whose index holds `rows` present slots at offset 0.
std::vector<std::uint8_t> shared_page(std::uint32_t page_size, std::size_t rows) {
  std::vector<std::uint8_t> db(2 * page_size, 0);
  const std::uint32_t entries = (page_size - 28) / 16;
  put32(db, 4, page_size);
  put32(db, 8, entries);
  for (std::uint32_t k = 0; k < entries; ++k) {
    put32(db, 28 + 16 * k, k % 2 ? 8 : 7);
    put32(db, 28 + 16 * k + 8, 1);
    put32(db, 28 + 16 * k + 12, 1);
  }
  auto* page = db.data() + page_size;
  page[24] = static_cast<std::uint8_t>(rows & 0xFF);
  page[25] = static_cast<std::uint8_t>(rows >> 8);
  // Groups that do not fit in the page stay unwritten; the count still claims them.
  for (std::size_t g = 0; g * 16 < rows && 36 * (g + 1) + 40 <= page_size; ++g) {
    const std::size_t n = rows - 16 * g < 16 ? rows - 16 * g : 16;
    const std::size_t e = page_size - 36 * g;
    page[e - 4] = static_cast<std::uint8_t>((1u << n) - 1);
    page[e - 3] = static_cast<std::uint8_t>(((1u << n) - 1) >> 8);
  }
  return db;
}

// Entries naming the first of a chain of 16-byte pages that runs to the file's end.
std::vector<std::uint8_t> long_chain(std::size_t bytes) {
  std::vector<std::uint8_t> db(bytes, 0);
  const auto first = static_cast<std::uint32_t>(bytes / 32);
  const std::uint32_t entries = (first * 16 - 28) / 16;
  put32(db, 4, 16);
  put32(db, 8, entries);
  for (std::uint32_t k = 0; k < entries; ++k) {
    put32(db, 28 + 16 * k, 8);
    put32(db, 28 + 16 * k + 8, first);
    put32(db, 28 + 16 * k + 12, 0xFFFFFFFF);
  }
  for (std::size_t p = first; (p + 1) * 16 <= bytes; ++p)
    put32(db, p * 16 + 12, static_cast<std::uint32_t>(p + 1));
  return db;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  // A header with 512-byte pages and one track table of one page holding one row.
  std::vector<std::uint8_t> db(1024, 0);
  put32(db, 4, 512);
  put32(db, 8, 1);
  put32(db, 28, 0);
  put32(db, 36, 1);
  put32(db, 40, 1);
  auto* page = db.data() + 512;
  page[24] = 1;
  page[512 - 4] = 1;
  page[40 + 0x48] = 9;
  page[40 + 0x5E + 34] = 136;
  page[40 + 136] = 0x09;
  std::memcpy(page + 40 + 137, "abc", 3);
  // The largest row count with more groups than the page holds, and a chain
  // of the smallest pages: small files show both, and keep the fuzzer's
  // inputs small.
  return {db, shared_page(4096, 8191), long_chain(8192)};
}
