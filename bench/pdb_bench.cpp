// Parse cost of export databases.
//
// The export shape: 4 KiB pages, 3,886 tracks in rows as a player's export
// holds them (21 strings each: title, file name, path, analysis path, dates,
// comment; a tenth in UTF-16), 120 playlists with 9,000 entries, and pages of
// the tables the reader passes over (artists, albums, artwork, ...), about
// 2.9 MB in all. Goal: under 3 ms.
//
// Crafted files, from 128 KiB to the 256 MiB ceiling:
//   shared page   every directory entry names one 64 KiB page of 8,191 rows;
//   long chain    a chain of 16-byte pages, named by as many directory entries;
//   overlap       64 KiB pages of 8,191 overlapping rows whose strings run
//                 8 KiB each (tracks and playlist nodes).
// Goal: time and heap in step with the size; at 1 MiB under 50 ms and 16 MB.
//
// After the table, each goal is printed with the median of 5 parses and "met"
// or "MISSED"; a missed goal does not fail the run.
//
//   pdb_bench [--max-kib=N] [Google Benchmark flags]
//     (--max-kib: crafted files of at most N KiB only; default 256 MiB)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "export_fixture.h"
#include "pdb/database.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kHeap = 40;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// --- The export shape ---

constexpr std::uint32_t kExportTracks = 3886;
constexpr std::size_t kExportBytes = 2'900'000;

// --- Crafted files ---

constexpr std::uint32_t kBigPage = 65536;
constexpr std::size_t kMaxRows = 8191;

// A 64 KiB page whose row index holds `kMaxRows` present slots at `offset(j)`.
void fill_index(Bytes& file, std::size_t base, const std::function<std::uint16_t(std::size_t)>& offset) {
  file[base + 24] = static_cast<std::uint8_t>(kMaxRows & 0xFF);
  file[base + 25] = static_cast<std::uint8_t>(kMaxRows >> 8);
  for (std::size_t g = 0; g * 16 < kMaxRows; ++g) {
    const std::size_t e = base + kBigPage - 36 * g;
    const std::size_t n = std::min<std::size_t>(16, kMaxRows - 16 * g);
    for (std::size_t j = 0; j < n; ++j) put16(file, e - 6 - 2 * j, offset(16 * g + j));
    put16(file, e - 4, static_cast<std::uint16_t>((1u << n) - 1));
  }
}

// Every directory entry before the last page names that page, which holds
// kMaxRows playlist entries, all at heap offset 0.
Bytes make_shared_page(std::size_t size) {
  Bytes file(size / kBigPage * kBigPage, 0);
  const std::size_t row_page = file.size() / kBigPage - 1;
  const auto entries = static_cast<std::uint32_t>((row_page * kBigPage - 28) / 16);
  put32(file, 4, kBigPage);
  put32(file, 8, entries);
  for (std::uint32_t k = 0; k < entries; ++k) {
    put32(file, 28 + 16 * k, 8);
    put32(file, 28 + 16 * k + 8, static_cast<std::uint32_t>(row_page));
    put32(file, 28 + 16 * k + 12, static_cast<std::uint32_t>(row_page));
  }
  fill_index(file, row_page * kBigPage, [](std::size_t) { return std::uint16_t{0}; });
  return file;
}

// Half the file is directory entries naming the first page of a chain of
// 16-byte pages that fills the other half and runs off the file's end.
Bytes make_long_chain(std::size_t size) {
  constexpr std::uint32_t page = 16;
  Bytes file(size, 0);
  const auto first = static_cast<std::uint32_t>(size / 2 / page);
  const auto entries = static_cast<std::uint32_t>((std::size_t{first} * page - 28) / 16);
  put32(file, 4, page);
  put32(file, 8, entries);
  for (std::uint32_t k = 0; k < entries; ++k) {
    put32(file, 28 + 16 * k, 8);
    put32(file, 28 + 16 * k + 8, first);
    put32(file, 28 + 16 * k + 12, 0xFFFFFFFF);
  }
  for (std::size_t p = first; (p + 1) * page <= size; ++p)
    put32(file, p * page + 12, static_cast<std::uint32_t>(p + 1));
  return file;
}

// Pages of 0x20 bytes: rows at every heap offset, each string offset 0x2020
// bytes on, where a long UTF-8 string of 0x2020 bytes begins. The first half
// of the pages is a track table, the second a playlist tree.
Bytes make_overlap(std::size_t size) {
  Bytes file(size / kBigPage * kBigPage, 0x20);
  const std::size_t pages = file.size() / kBigPage;
  std::fill(file.begin(), file.begin() + kBigPage, 0);
  put32(file, 4, kBigPage);
  put32(file, 8, 2);
  const std::size_t half = std::max<std::size_t>(1, pages / 2);
  put32(file, 28, 0);
  put32(file, 28 + 8, 1);
  put32(file, 28 + 12, static_cast<std::uint32_t>(half - 1));
  put32(file, 44, 7);
  put32(file, 44 + 8, static_cast<std::uint32_t>(half));
  put32(file, 44 + 12, static_cast<std::uint32_t>(pages - 1));
  for (std::size_t p = 1; p < pages; ++p) {
    const std::size_t base = p * kBigPage;
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(base),
              file.begin() + static_cast<std::ptrdiff_t>(base + kHeap), 0);
    put32(file, base + 12, static_cast<std::uint32_t>(p + 1));
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(base + kBigPage - 36 * 512),
              file.begin() + static_cast<std::ptrdiff_t>(base + kBigPage), 0);
    fill_index(file, base, [](std::size_t j) { return static_cast<std::uint16_t>(j); });
  }
  return file;
}

// --- Measuring ---

struct Figures {
  double ms = 0;          // median wall time of one parse
  double peak_mb = 0;     // heap held at the peak of one parse, the result included
  std::size_t rows = 0;   // tracks, playlist nodes and entries of the result
  std::size_t pages = 0;  // pages read
};

Figures measure(const Bytes& file, int runs = 5) {
  Figures f;
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    bench::reset_heap_peak();
    const std::uint64_t before = bench::live_heap_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto db = pdb::Database::parse(file);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    f.peak_mb = static_cast<double>(bench::heap_peak_bytes() - before) / 1e6;
    if (db) {
      f.rows = db->tracks.size() + db->playlist_nodes.size() + db->playlist_entries.size();
      f.pages = db->counts.pages_read;
    }
  }
  std::sort(times.begin(), times.end());
  f.ms = times[times.size() / 2];
  return f;
}

std::size_t g_max_kib = 256 * 1024;

const Bytes& export_file() {
  static const Bytes file = bench::export_pdb(kExportTracks, kExportBytes);
  return file;
}

void BM_ParseExport(benchmark::State& state) {
  const Bytes& file = export_file();
  for (auto _ : state) {
    auto db = pdb::Database::parse(file);
    if (!db || db->tracks.size() != kExportTracks || db->playlist_entries.size() != 9000) {
      return state.SkipWithError("unexpected parse result");
    }
    benchmark::DoNotOptimize(db->tracks.size());
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

void crafted(benchmark::State& state, Bytes (*make)(std::size_t)) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 10;
  if (size > (g_max_kib << 10)) return state.SkipWithError("above --max-kib");
  const Bytes file = make(size);
  Figures f;
  for (auto _ : state) {
    f = measure(file, 1);
    benchmark::DoNotOptimize(f.rows);
  }
  state.counters["file_MiB"] = static_cast<double>(file.size()) / (1 << 20);
  state.counters["peak_MB"] = f.peak_mb;
  state.counters["rows"] = static_cast<double>(f.rows);
  state.counters["pages_read"] = static_cast<double>(f.pages);
}

void BM_SharedPage(benchmark::State& state) { crafted(state, make_shared_page); }
void BM_LongChain(benchmark::State& state) { crafted(state, make_long_chain); }
void BM_Overlap(benchmark::State& state) { crafted(state, make_overlap); }

// Sizes in KiB: 128 KiB to 256 MiB.
void sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t kib : {128, 256, 512, 1024, 16 * 1024, 256 * 1024}) b->Arg(kib);
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_ParseExport)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SharedPage)->Apply(sizes);
BENCHMARK(BM_LongChain)->Apply(sizes);
BENCHMARK(BM_Overlap)->Apply(sizes);

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void print_goals() {
  std::printf("\npdb goals (median of 5 parses):\n");
  const Bytes& file = export_file();
  const Figures e = measure(file);
  std::printf("  export shape, %.2f MB, %u tracks: %.3f ms (goal < 3 ms): %s\n",
              static_cast<double>(file.size()) / 1e6, kExportTracks, e.ms, verdict(e.ms < 3.0));
  const struct {
    const char* name;
    Bytes (*make)(std::size_t);
  } shapes[] = {
      {"shared page", make_shared_page}, {"long chain", make_long_chain}, {"overlap", make_overlap}};
  for (const auto& s : shapes) {
    if (g_max_kib < 1024) break;
    const Figures f = measure(s.make(1 << 20));
    std::printf("  %s, 1 MiB: %.3f ms, %.2f MB heap, %zu rows, %zu pages (goal < 50 ms, < 16 MB): %s\n",
                s.name, f.ms, f.peak_mb, f.rows, f.pages, verdict(f.ms < 50.0 && f.peak_mb < 16.0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--max-kib=", 10) == 0)
      g_max_kib = std::strtoul(argv[i] + 10, nullptr, 10);
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_goals();
  return 0;
}
