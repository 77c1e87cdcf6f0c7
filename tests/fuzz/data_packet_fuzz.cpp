// Sequences of data packets (type 0x56) from one known player into the
// classifier and the fragment reassembly, with every callback checked.
// Input: records of a 2-byte big-endian length and that many bytes; each
// record becomes one datagram behind a valid header. A length with its top
// bit set takes the low 15 bits as the count of bytes that begin a datagram
// of the largest size, the rest zeros: a short input so reaches the byte
// bounds of the buffers without the fuzzer handling megabyte inputs. At most
// 256 KiB of datagrams an input. Broken invariants trap.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "prolink/cue_list.h"
#include "prolink/data_packet.h"
#include "prolink/packets.h"

namespace {

using namespace prolink;

constexpr const char* kIp = "169.254.0.2";
constexpr std::size_t kLargestDatagram = 65507;
constexpr std::size_t kMaxDatagramBytes = 256 * 1024;
constexpr std::uint16_t kPadded = 0x8000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_buffers(const std::map<std::uint8_t, WaveformFragmentBuffer>& buffers) {
  for (const auto& [player, b] : buffers) {
    std::uint64_t held = 0;
    for (const auto& [index, f] : b.fragments) {
      check(index < b.fragment_count);
      held += f.size();
    }
    check(held == b.held_bytes);
    check(held <= b.byte_limit());
    check(!b.complete());  // a complete buffer leaves its map at once
  }
}

DataPacketContext make_context(SharedObserverState state) {
  DataPacketContext ctx;
  ctx.state = std::move(state);
  ctx.clock = std::make_shared<rt::ManualClock>();
  auto& cb = ctx.callbacks;
  cb.on_log = [](const std::string& line) { check(line.find('\n') == std::string::npos); };
  const auto bounded = [](std::uint8_t player, const std::vector<std::uint8_t>& bytes) {
    check(player == 2);
    check(bytes.size() <= kMaxFragmentBufferBytes);
  };
  cb.on_waveform = [bounded](std::uint8_t p, TrackRef, std::uint16_t, std::vector<std::uint8_t> b) {
    bounded(p, b);
  };
  cb.on_wave_preview = [bounded](std::uint8_t p, TrackRef, std::vector<std::uint8_t> b) { bounded(p, b); };
  cb.on_beat_grid = [bounded](std::uint8_t p, TrackRef, std::vector<std::uint8_t> b) { bounded(p, b); };
  cb.on_cues = [](std::uint8_t p, TrackRef, std::vector<CdjCue> cues) {
    check(p == 2);
    for (const auto& c : cues) check(c.position_ms <= kMaxPlayerTimeMs);
    check(cue_msgs(cues).size() == cues.size());
  };
  return ctx;
}

std::vector<std::uint8_t> fragment(std::uint8_t kind, std::uint16_t index, std::uint16_t count,
                                   std::size_t payload, std::uint32_t total) {
  const std::size_t at = index != 0 ? 52 : kind == 6 ? 60 : kind == 5 ? 52 : 64;
  std::vector<std::uint8_t> v(at + payload, 0x11);
  std::fill(v.begin() + 11, v.begin() + at, 0);
  v[37] = kind;
  v[48] = static_cast<std::uint8_t>(index >> 8), v[49] = static_cast<std::uint8_t>(index);
  v[50] = static_cast<std::uint8_t>(count >> 8), v[51] = static_cast<std::uint8_t>(count);
  if (index == 0 && kind != 5) {
    for (int i = 0; i < 4; ++i) v[56 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
    if (kind == 3) v[61] = 6;
  }
  return v;
}

void record(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& d, bool padded = false) {
  const auto word = static_cast<std::uint16_t>(d.size() | (padded ? kPadded : 0));
  out.push_back(static_cast<std::uint8_t>(word >> 8));
  out.push_back(static_cast<std::uint8_t>(word));
  out.insert(out.end(), d.begin(), d.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = make_shared_state();
  {
    auto st = state->write();
    st->map_ip(kIp, 2);
    st->deck(2).track_id = 9;
    st->deck(2).queried_track.id = 9;
  }
  const auto ctx = make_context(state);
  std::size_t i = 0;
  std::size_t sent = 0;
  while (i + 2 <= size && sent < kMaxDatagramBytes) {
    const std::size_t word = (std::size_t{data[i]} << 8) | data[i + 1];
    const std::size_t len = std::min<std::size_t>(word & ~std::size_t{kPadded}, size - i - 2);
    std::vector<std::uint8_t> d(data + i + 2, data + i + 2 + len);
    i += 2 + len;
    if (word & kPadded) d.resize(kLargestDatagram, 0);
    if (d.size() < 20) d.resize(20, 0);
    sent += d.size();
    std::copy(kMagic.begin(), kMagic.end(), d.begin());
    d[kTypeOffset] = 0x56;
    handle_data_packet(d, kIp, ctx);
    handle_data_packet(d, "169.254.0.3", ctx);  // unknown: must change nothing
    auto st = state->write();
    check(st->decks.size() == 1);
    check_buffers(st->waveform_buffers);
    check_buffers(st->preview_buffers);
    check_buffers(st->beatgrid_buffers);
    check_buffers(st->cue_buffers);
    std::uint64_t held = 0;
    for (const auto* map :
         {&st->waveform_buffers, &st->preview_buffers, &st->beatgrid_buffers, &st->cue_buffers})
      for (const auto& [player, b] : *map) held += b.held_bytes;
    for (const auto& [key, early] : st->early_fragments) {
      check(!early.empty() && early.size() <= kMaxEarlyFragments);
      for (const auto& e : early) {
        check(e.index != 0 && e.index < e.count);
        held += e.payload.size();
      }
    }
    check(held <= kMaxFragmentBytesAllBuffers);
    check(st->deck(2).track_length_ms < 36'000'000);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::uint8_t kind : {3, 4, 5, 6}) {
    std::vector<std::uint8_t> s;
    record(s, fragment(kind, 0, 3, kind == 5 ? 500 : 40, 120));
    record(s, fragment(kind, 2, 3, 40, 0));
    record(s, fragment(kind, 1, 3, kind == 5 ? 80 : 40, 0));
    seeds.push_back(s);
  }
  // Later fragments overtaking their fragment 0.
  for (std::uint8_t kind : {3, 4, 6}) {
    std::vector<std::uint8_t> s;
    record(s, fragment(kind, 2, 3, 40, 0));
    record(s, fragment(kind, 1, 3, 40, 0));
    record(s, fragment(kind, 0, 3, 40, 120));
    seeds.push_back(s);
  }
  std::vector<std::uint8_t> big;
  record(big, fragment(6, 0, 65535, 1000, 0xFFFFFFFFu));
  for (std::uint16_t k = 1; k < 20; ++k) record(big, fragment(6, k, 65535, 8, 0), true);
  seeds.push_back(big);
  return seeds;
}
