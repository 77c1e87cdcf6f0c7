// Parse time of a synthetic export database shaped like a real one: 4 KiB
// pages, 4,000 tracks with titles of 20 to 80 characters and paths of 60 to
// 160, a tenth of the rows in UTF-16, 100 playlists with 7,500 entries. The
// goal is under 3 ms (median of 5 runs).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pdb/database.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kPage = 4096;
constexpr std::size_t kHeap = 40;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A long string: kind, length counting the 4-byte header, one unused byte, body.
Bytes long_string(const std::string& ascii, bool utf16) {
  Bytes body;
  for (char c : ascii) {
    body.push_back(static_cast<std::uint8_t>(c));
    if (utf16) body.push_back(0);
  }
  Bytes s = {static_cast<std::uint8_t>(utf16 ? 0x90 : 0x40), 0, 0, 0};
  put16(s, 1, static_cast<std::uint16_t>(body.size() + 4));
  s.insert(s.end(), body.begin(), body.end());
  while (s.size() % 4) s.push_back(0);
  return s;
}

// Packs rows into linked pages from `first` on; returns the last page index.
std::uint32_t pack(Bytes& file, std::uint32_t first, const std::vector<Bytes>& rows) {
  std::uint32_t page = first;
  std::size_t i = 0;
  while (true) {
    file.resize(std::size_t{page + 1} * kPage, 0);
    const std::size_t base = std::size_t{page} * kPage;
    std::size_t heap = 0, count = 0;
    std::vector<std::uint16_t> offsets;
    while (i < rows.size()) {
      const std::size_t index_bytes = 36 * ((count + 1 + 15) / 16);
      if (kHeap + heap + rows[i].size() + index_bytes > kPage) break;
      std::copy(rows[i].begin(), rows[i].end(), file.begin() + base + kHeap + heap);
      offsets.push_back(static_cast<std::uint16_t>(heap));
      heap += rows[i].size();
      ++count;
      ++i;
    }
    file[base + 24] = static_cast<std::uint8_t>(count & 0xFF);
    file[base + 25] = static_cast<std::uint8_t>(count >> 8);
    for (std::size_t g = 0; g * 16 < count; ++g) {
      const std::size_t e = base + kPage - 36 * g;
      const std::size_t n = std::min<std::size_t>(16, count - 16 * g);
      for (std::size_t j = 0; j < n; ++j) put16(file, e - 6 - 2 * j, offsets[16 * g + j]);
      put16(file, e - 4, static_cast<std::uint16_t>((1u << n) - 1));
    }
    if (i >= rows.size()) return page;
    put32(file, base + 12, page + 1);
    ++page;
  }
}

std::string text(std::mt19937& rng, std::size_t min, std::size_t max) {
  std::uniform_int_distribution<std::size_t> len(min, max);
  std::uniform_int_distribution<int> ch('a', 'z');
  std::string s(len(rng), 'x');
  for (auto& c : s) c = static_cast<char>(ch(rng));
  return s;
}

Bytes make_database() {
  std::mt19937 rng(42);
  std::vector<Bytes> tracks, nodes, entries;
  for (std::uint32_t id = 1; id <= 4000; ++id) {
    const bool utf16 = id % 10 == 0;
    Bytes row(136, 0);
    put32(row, 0x48, id);
    put16(row, 0x5A, 1);
    const Bytes title = long_string(text(rng, 20, 80), utf16);
    const Bytes path = long_string("/" + text(rng, 59, 159), utf16);
    put16(row, 0x5E + 34, 136);
    put16(row, 0x5E + 40, static_cast<std::uint16_t>(136 + title.size()));
    row.insert(row.end(), title.begin(), title.end());
    row.insert(row.end(), path.begin(), path.end());
    tracks.push_back(std::move(row));
  }
  for (std::uint32_t id = 1; id <= 100; ++id) {
    Bytes row(20, 0);
    put32(row, 8, id);
    put32(row, 12, id);
    const Bytes name = long_string(text(rng, 5, 30), false);
    row.insert(row.end(), name.begin(), name.end());
    nodes.push_back(std::move(row));
  }
  for (std::uint32_t i = 0; i < 7500; ++i) {
    Bytes row(12, 0);
    put32(row, 0, i % 75 + 1);
    put32(row, 4, i % 4000 + 1);
    put32(row, 8, i / 75 + 1);
    entries.push_back(std::move(row));
  }
  Bytes file(kPage, 0);
  put32(file, 4, kPage);
  put32(file, 8, 3);
  std::uint32_t next = 1;
  const std::uint32_t types[3] = {0, 7, 8};
  const std::vector<Bytes>* tables[3] = {&tracks, &nodes, &entries};
  for (int t = 0; t < 3; ++t) {
    const std::uint32_t last = pack(file, next, *tables[t]);
    put32(file, 28 + 16 * t, types[t]);
    put32(file, 28 + 16 * t + 8, next);
    put32(file, 28 + 16 * t + 12, last);
    next = last + 1;
  }
  return file;
}

void BM_ParseExport(benchmark::State& state) {
  const Bytes file = make_database();
  for (auto _ : state) {
    auto db = pdb::Database::parse(file);
    if (!db || db->tracks.size() != 4000 || db->playlist_entries.size() != 7500) {
      return state.SkipWithError("unexpected parse result");
    }
    benchmark::DoNotOptimize(db->tracks.size());
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

BENCHMARK(BM_ParseExport)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
