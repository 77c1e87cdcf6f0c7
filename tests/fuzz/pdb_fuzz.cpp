// Arbitrary bytes as an export database, and as one page for the row index
// and the string decoder. Broken invariants trap.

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
    for (const auto& [id, t] : db->tracks) check(id != 0 && t.id == id);
    check(db->counts.data_len == size);
  }
  for (std::size_t row : pdb::iter_rows(in)) check(row >= 40 && row < size);
  for (std::size_t off = 0; off < size && off < 64; ++off) (void)pdb::decode_dsql_string(in, off);
  (void)pdb::decode_utf16(in, size % 2 == 0);
  return 0;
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
  return {db};
}
