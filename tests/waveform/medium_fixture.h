#pragma once
// A player's medium for the track-load road: the in-process NFS fixture with
// a manual clock, test audio written by hand and export databases of a few tracks.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nfs-fixture/fixture.h"
#include "waveform/manager.h"

namespace waveform_test {

using Bytes = std::vector<std::uint8_t>;

// A mono 16-bit WAV of a 1 kHz sine, written by hand from the RIFF layout.
inline Bytes sine_wav(int samples = 22050, std::uint32_t rate = 44100) {
  Bytes b;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const std::uint32_t data = static_cast<std::uint32_t>(samples) * 2;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  u32(36 + data);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  u32(data);
  for (int i = 0; i < samples; ++i)
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * i / rate))));
  return b;
}

struct PdbTrack {
  std::uint32_t id = 0;
  std::string path;
  std::string title;
};

// An export database of 4 KiB pages whose track table is one page: each row
// with its title (short string) and path (long ASCII string) right after it.
inline Bytes export_pdb(const std::vector<PdbTrack>& tracks) {
  constexpr std::size_t kPage = 4096;
  Bytes file(2 * kPage, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    file[at] = static_cast<std::uint8_t>(v);
    file[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(4, kPage);
  put32(8, 1);
  put32(28, 0);  // the track table: first and last page 1
  put32(36, 1);
  put32(40, 1);
  std::size_t heap = 0;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const std::size_t row = kPage + 40 + heap;
    put32(row + 0x48, tracks[k].id);
    put16(row + 0x5A, 1);
    const std::size_t title = 136, path = 136 + 1 + tracks[k].title.size();
    put16(row + 0x5E + 2 * 17, static_cast<std::uint16_t>(title));
    put16(row + 0x5E + 2 * 20, static_cast<std::uint16_t>(path));
    file[row + title] = static_cast<std::uint8_t>((tracks[k].title.size() + 1) * 2 + 1);
    std::copy(tracks[k].title.begin(), tracks[k].title.end(),
              file.begin() + static_cast<std::ptrdiff_t>(row + title + 1));
    file[row + path] = 0x40;
    put16(row + path + 1, static_cast<std::uint16_t>(tracks[k].path.size() + 4));
    std::copy(tracks[k].path.begin(), tracks[k].path.end(),
              file.begin() + static_cast<std::ptrdiff_t>(row + path + 4));
    put16(2 * kPage - 6 - 2 * k, static_cast<std::uint16_t>(heap));
    heap += (path + 4 + tracks[k].path.size() + 3) & ~std::size_t{3};
  }
  file[kPage + 24] = static_cast<std::uint8_t>(tracks.size());
  put16(2 * kPage - 4, static_cast<std::uint16_t>((1u << tracks.size()) - 1));
  return file;
}

inline constexpr const char* kPdbFile = "/C/PIONEER/rekordbox/export.pdb";

// The medium a player serves; `fs` may be changed or replaced between loads.
struct Medium {
  std::shared_ptr<nfs_fixture::FixtureFs> fs = std::make_shared<nfs_fixture::FixtureFs>();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<nfs_fixture::FixtureCore> core;
  // The client's timing: a test shortens the walk's budget here.
  nfs::Timing timing;
  int connects = 0;

  // Another medium in the player from the next connect on.
  void swap(std::shared_ptr<nfs_fixture::FixtureFs> next) {
    fs = std::move(next);
    core = std::make_shared<nfs_fixture::FixtureCore>(fs, nfs_fixture::FaultPlan{}, 2049);
  }

  waveform::ManagerOptions options(waveform::GenerateOptions analysis = {}) {
    core = std::make_shared<nfs_fixture::FixtureCore>(fs, nfs_fixture::FaultPlan{}, 2049);
    waveform::ManagerOptions o;
    o.analysis = std::move(analysis);
    o.connect = [this](std::string host) -> asio::awaitable<std::expected<nfs::NfsClient, std::string>> {
      ++connects;
      auto transport = std::make_unique<nfs_fixture::FixtureTransport>(core, clock);
      co_return co_await nfs::NfsClient::connect(std::move(transport), host, timing);
    };
    return o;
  }

  // Requests of one NFS procedure that reached the medium (4 LOOKUP, 6 READ).
  std::size_t requests(std::uint32_t procedure) const {
    std::size_t n = 0;
    for (const auto& r : core->log())
      if (r.program == 100003 && r.procedure == procedure) ++n;
    return n;
  }
};

}  // namespace waveform_test
