/*
 * Builds two test inputs in memory: a paged database and a stereo PCM WAV. For the database,
 * export_pdb makes the rows of each table as separate byte strings, pack lays them into
 * consecutive 4096-byte pages, and page 0 records where each table starts and ends. Numbers go in
 * little-endian through put16 and put32, which overwrite bytes in place, so the buffer must
 * already be long enough. The random text comes from one generator with a fixed seed, so adding,
 * removing or reordering a draw changes the text that follows it.
 */
#include "export_fixture.h"

#include <algorithm>
#include <random>

namespace bench {

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::size_t kHeap = 40;

Bytes short_string(const std::string& ascii) {
  // The header byte is odd and holds the length including itself: "2024-05-01" has 10 characters,
  // so (10 + 1) * 2 + 1 = 23. 126 characters give 255, the largest value that fits; an empty
  // string is the single byte 3.
  Bytes s = {static_cast<std::uint8_t>((ascii.size() + 1) * 2 + 1)};
  for (char c : ascii) s.push_back(static_cast<std::uint8_t>(c));
  return s;
}

// A long string: kind, length counting the 4-byte header, one unused byte, body.
Bytes long_string(const std::string& ascii, bool utf16) {
  Bytes body;
  for (char c : ascii) {
    body.push_back(static_cast<std::uint8_t>(c));
    if (utf16) body.push_back(0);
  }
  Bytes s = {static_cast<std::uint8_t>(utf16 ? 0x90 : 0x40), 0, 0, 0};
  // Twenty UTF-16 characters make a 40-byte body and a stored length of 44. The length fills bytes
  // 1 and 2, so byte 3 stays zero.
  put16(s, 1, static_cast<std::uint16_t>(body.size() + 4));
  for (std::uint8_t c : body) s.push_back(c);
  return s;
}

// A text of 1 to 126 characters as the player writes it: short up to 126, long otherwise.
Bytes dsql(const std::string& ascii, bool utf16) {
  return !utf16 && ascii.size() <= 126 ? short_string(ascii) : long_string(ascii, utf16);
}

// Packs rows into linked pages from `first` on; returns the last page index.
std::uint32_t pack(Bytes& file, std::uint32_t first, const std::vector<Bytes>& rows) {
  std::uint32_t page = first;
  std::size_t i = 0;
  while (true) {
    // Adds the page zero-filled, so fields not written below read as zero. The file must end
    // exactly where `first` begins, because this resize would also cut off anything beyond the
    // page.
    file.resize(std::size_t{page + 1} * kPage, 0);
    const std::size_t base = std::size_t{page} * kPage;
    std::size_t heap = 0, count = 0;
    std::vector<std::uint16_t> offsets;
    while (i < rows.size()) {
      // The row index grows down from the page end in groups of 36 bytes, one per 16 rows started:
      // the 16th row still needs 36 bytes, the 17th needs 72. A row must therefore fit in 4096 -
      // 40 - 36 = 4020 bytes, or no page can take it and the loop would not end.
      const std::size_t index_bytes = 36 * ((count + 1 + 15) / 16);
      if (kHeap + heap + rows[i].size() + index_bytes > kPage) break;
      std::copy(rows[i].begin(), rows[i].end(),
                file.begin() + static_cast<std::ptrdiff_t>(base + kHeap + heap));
      offsets.push_back(static_cast<std::uint16_t>(heap));
      // Rows start on 4-byte boundaries: a 137-byte row moves the heap on by 140.
      heap += (rows[i].size() + 3) & ~std::size_t{3};
      ++count;
      ++i;
    }
    file[base + 24] = static_cast<std::uint8_t>(count & 0xFF);
    file[base + 25] = static_cast<std::uint8_t>(count >> 8);
    for (std::size_t g = 0; g * 16 < count; ++g) {
      // Group g ends at e. Row offsets, counted from the heap start and not the page start, run
      // downward from e - 6, and a mask of the rows present sits at e - 4. Three rows give mask 7,
      // sixteen give 0xFFFF.
      const std::size_t e = base + kPage - 36 * g;
      const std::size_t n = std::min<std::size_t>(16, count - 16 * g);
      for (std::size_t j = 0; j < n; ++j) put16(file, e - 6 - 2 * j, offsets[16 * g + j]);
      put16(file, e - 4, static_cast<std::uint16_t>((1u << n) - 1));
    }
    // Checked after the page is written, so an empty table still gets one page with a count of
    // zero. The last page keeps a zero link.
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

Bytes track_row(std::mt19937& rng, std::uint32_t id, const NamedTrack* named) {
  const bool utf16 = id % 10 == 0;
  std::string title = text(rng, 20, 80);
  std::string file_name = text(rng, 20, 60) + ".mp3";
  std::vector<Bytes> strings(21, short_string(""));
  strings[10] = short_string("2024-05-01");
  strings[11] = short_string("2019-11-22");
  strings[14] = short_string("/PIONEER/USBANLZ/P0" + std::to_string(id % 997) + "/0001F2C4/ANLZ0000.DAT");
  strings[15] = short_string("2024-05-01");
  strings[16] = dsql(text(rng, 0, 40), false);
  std::string path = "/Contents/" + text(rng, 8, 30) + "/" + text(rng, 8, 40) + "/" + file_name;
  // The random title, path and file name are drawn even for a named track, so naming one leaves
  // the text of the others unchanged.
  if (named) {
    title = named->title;
    path = named->path;
    file_name = path.substr(path.rfind('/') + 1);
  }
  strings[17] = dsql(title, utf16);
  strings[19] = dsql(file_name, utf16);
  strings[20] = dsql(path, utf16);
  // The 21 two-byte string offsets start at 0x5E and end at 94 + 42 = 136, just where the first
  // string goes. Another string would need a longer fixed part.
  Bytes row(136, 0);
  put32(row, 0x48, id);
  put16(row, 0x5A, 1);
  for (std::size_t k = 0; k < strings.size(); ++k) {
    // The offset is the row's size before the string is appended, so this must come before the
    // insert.
    put16(row, 0x5E + 2 * k, static_cast<std::uint16_t>(row.size()));
    row.insert(row.end(), strings[k].begin(), strings[k].end());
  }
  return row;
}

}  // namespace

// track_count must not be zero, since the playlist entries take a remainder by it. If two named
// tracks share an id, the later one wins.
Bytes export_pdb(std::uint32_t track_count, std::size_t min_bytes, const std::vector<NamedTrack>& named) {
  std::mt19937 rng(42);
  std::vector<Bytes> tracks, nodes, entries, other;
  for (std::uint32_t id = 1; id <= track_count; ++id) {
    const NamedTrack* n = nullptr;
    for (const auto& t : named)
      if (t.id == id) n = &t;
    tracks.push_back(track_row(rng, id, n));
  }
  for (std::uint32_t id = 1; id <= 120; ++id) {
    Bytes row(20, 0);
    put32(row, 8, id);
    put32(row, 12, id);
    const Bytes name = dsql(text(rng, 5, 30), false);
    row.insert(row.end(), name.begin(), name.end());
    nodes.push_back(std::move(row));
  }
  for (std::uint32_t i = 0; i < 9000; ++i) {
    Bytes row(12, 0);
    // Each of the 120 playlists gets 75 entries: i = 76 becomes entry 2 of playlist 2, with track
    // 77 if there are that many.
    put32(row, 0, i % 75 + 1);
    put32(row, 4, i % track_count + 1);
    put32(row, 8, i / 75 + 1);
    entries.push_back(std::move(row));
  }
  Bytes file(kPage, 0);
  put32(file, 4, kPage);
  put32(file, 8, 4);
  std::uint32_t next = 1;
  const std::uint32_t types[3] = {0, 7, 8};
  const std::vector<Bytes>* tables[3] = {&tracks, &nodes, &entries};
  for (int t = 0; t < 3; ++t) {
    const std::uint32_t last = pack(file, next, *tables[t]);
    // Table records are 16 bytes each from offset 28: type, four bytes left zero, first page, last
    // page.
    put32(file, 28 + 16 * t, types[t]);
    put32(file, 28 + 16 * t + 8, next);
    put32(file, 28 + 16 * t + 12, last);
    next = last + 1;
  }
  // Artists, albums, artwork and the rest: rows the reader never walks, up to the export's size.
  const std::size_t walked = file.size();
  std::uint32_t last = next;
  while (file.size() < min_bytes) {
    for (int i = 0; i < 100; ++i) {
      Bytes row(12, 0);
      const Bytes name = dsql(text(rng, 10, 40), false);
      row.insert(row.end(), name.begin(), name.end());
      other.push_back(std::move(row));
    }
    // Drops the filler pages and packs the whole, longer row list again, so the filler stays one
    // densely packed table.
    file.resize(walked);
    last = pack(file, next, other);
  }
  put32(file, 28 + 48, 2);
  put32(file, 28 + 48 + 8, next);
  put32(file, 28 + 48 + 12, last);
  return file;
}

}  // namespace bench

namespace bench {

Bytes sweep_wav(std::size_t bytes) {
  // Rounds down to whole 4-byte stereo frames: 1003 bytes leave 959 after the header, so 956 of
  // data. `bytes` must be at least 44, or the unsigned subtraction wraps.
  const std::uint32_t data = static_cast<std::uint32_t>((bytes - 44) & ~std::size_t{3});
  Bytes b(44 + std::size_t{data});
  std::copy_n("RIFF", 4, b.begin());
  put32(b, 4, 36 + data);
  std::copy_n("WAVEfmt ", 8, b.begin() + 8);
  put32(b, 16, 16);
  put16(b, 20, 1);
  put16(b, 22, 2);
  put32(b, 24, 44100);
  put32(b, 28, 44100 * 4);
  put16(b, 32, 4);
  put16(b, 34, 16);
  std::copy_n("data", 4, b.begin() + 36);
  put32(b, 40, data);
  for (std::size_t i = 0; i < data / 4; ++i) {
    // A triangle whose period runs from 20 to 275 samples and back.
    const std::uint32_t period = 20 + ((i >> 16) & 0xFF);
    // The period grows by one sample every 65536 frames, about 1.5 s. With period 20, phase 0
    // gives -10000 and phase 10 gives 10 * 40000 / 20 - 10000 = 10000, the two extremes.
    const std::uint32_t phase = static_cast<std::uint32_t>(i % period);
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(
        (static_cast<std::int32_t>(phase * 2 < period ? phase : period - phase) * 40000 / period) - 10000));
    put16(b, 44 + 4 * i, s);
    put16(b, 44 + 4 * i + 2, s);
  }
  return b;
}

}  // namespace bench
