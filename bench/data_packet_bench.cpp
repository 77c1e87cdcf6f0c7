// Player data packets handled per second: a waveform detail of 20 fragments
// reassembled and handed on, again and again. The counters show what the path
// allocates: one payload copy per fragment plus the joined payload, never
// anything sized from an announced total.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "prolink/data_packet.h"

namespace {

using namespace prolink;

constexpr std::size_t kFragmentPayload = 1400;
constexpr std::uint16_t kFragments = 20;

void put_be(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

// Fragment `index` of a waveform detail, from the packet layout.
std::vector<std::uint8_t> waveform_fragment(std::uint16_t index, std::uint32_t announced_total) {
  const std::size_t at = index == 0 ? 64 : 52;
  std::vector<std::uint8_t> b(at + kFragmentPayload, 0x5a);
  const char magic[] = "Qspt1WmJOL";
  std::copy(magic, magic + 10, b.begin());
  b[10] = 0x56;
  std::fill(b.begin() + 11, b.begin() + static_cast<std::ptrdiff_t>(at), 0);
  b[37] = 4;
  put_be(b, 48, index, 2);
  put_be(b, 50, kFragments, 2);
  if (index == 0) {
    put_be(b, 56, announced_total, 4);
    put_be(b, 60, 1, 2);
  }
  return b;
}

void run(benchmark::State& state, std::uint32_t announced_total) {
  DataPacketContext ctx;
  ctx.state = make_shared_state();
  {
    auto st = ctx.state->write();
    st->map_ip("169.254.0.2", 2);
    st->deck(2).track_id = 9;
  }
  std::size_t delivered = 0;
  ctx.callbacks.on_waveform = [&](std::uint8_t, prolink::TrackRef, std::uint16_t,
                                  std::vector<std::uint8_t> b) { delivered += b.size(); };
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint16_t i = 0; i < kFragments; ++i) packets.push_back(waveform_fragment(i, announced_total));

  const std::uint64_t before = g_allocations.load();
  std::uint64_t fragments = 0;
  for (auto _ : state) {
    for (const auto& p : packets) handle_data_packet(p, "169.254.0.2", ctx);
    fragments += packets.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(fragments));
  state.counters["allocs/fragment"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(fragments));
  state.counters["bytes delivered/answer"] =
      benchmark::Counter(static_cast<double>(delivered) / static_cast<double>(state.iterations()));
}

void BM_WaveformAnswer(benchmark::State& state) { run(state, kFragments * kFragmentPayload); }
// The same answer announcing 4 GiB: the path must cost the same.
void BM_WaveformAnswerAnnouncing4GiB(benchmark::State& state) { run(state, 0xFFFFFFFFu); }
BENCHMARK(BM_WaveformAnswer);
BENCHMARK(BM_WaveformAnswerAnnouncing4GiB);

}  // namespace
