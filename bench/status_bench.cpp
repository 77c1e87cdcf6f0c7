// Status packets parsed and applied per second, for one and six players, and
// the push loops' deck copy. Every allocation is counted through the global
// operator new; the "allocs/packet" counter should read 0.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "prolink/beat_packet.h"
#include "prolink/deck_model.h"
#include "prolink/status_packet.h"
#include "rt/rwlock.h"

namespace {

using namespace prolink;

// Writes v most significant byte first: the shift runs 24, 16, 8, 0, so 0x100000 becomes 00 10 00
// 00. Nothing checks the range, so the caller must leave four bytes from off.
void put_be32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A status packet as a current player sends it, with an LKDC block.
std::vector<std::uint8_t> status_packet(std::uint8_t player, std::uint32_t beat) {
  std::vector<std::uint8_t> b(600, 0);
  const char magic[] = "Qspt1WmJOL";
  std::copy(magic, magic + 10, b.begin());
  b[10] = 0x0a;
  const char name[] = "CDJ-3000";
  std::copy(name, name + 8, b.begin() + 11);
  b[36] = player;
  b[37] = 1;
  // Differs per player: player 1 gets 1001, player 6 gets 1006.
  put_be32(b, 44, 1000 + player);
  b[123] = 3;
  std::copy(name + 4, name + 8, b.begin() + 124);
  put_be32(b, 140, 0x100000);
  b[146] = 0x32;  // 12800 = 128.00 BPM
  put_be32(b, 160, beat);
  // Keeps the beat in the bar within 1 to 4 and in step with the beat number: beat 100 gives 1,
  // beat 103 gives 4.
  b[166] = static_cast<std::uint8_t>(1 + beat % 4);
  const char16_t title[] = u"A Reasonably Long Track Title (Extended Mix)";
  for (std::size_t i = 0; title[i]; ++i) b[53 + 2 * i] = static_cast<std::uint8_t>(title[i]);
  const char16_t artist[] = u"Some Artist";
  for (std::size_t i = 0; artist[i]; ++i) b[309 + 2 * i] = static_cast<std::uint8_t>(artist[i]);
  b[564] = 0x32;
  return b;
}

// Builds one packet and one address per player up front, so that the timed loop only parses, locks
// and applies.
void run_status(benchmark::State& state, int players) {
  rt::RwLocked<ObserverState> shared;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::string> ips;
  for (int p = 1; p <= players; ++p) {
    packets.push_back(status_packet(static_cast<std::uint8_t>(p), 100));
    ips.push_back("169.254.10." + std::to_string(p));
  }
  // One fixed instant serves every packet, which keeps clock reads out of the measured work.
  const auto now = rt::Instant{} + std::chrono::hours(1);
  auto apply_one = [&](std::size_t i) {
    // Parsing runs before the write lock is taken; the guard then holds it until the lambda
    // returns, so each packet costs one lock and unlock. With a single thread here, the lock is
    // never contended.
    auto parsed = parse_cdj_status(packets[i]);
    auto guard = shared.write();
    auto r = apply_cdj_status(*guard, ips[i], *parsed, now);
    benchmark::DoNotOptimize(r);
  };
  for (std::size_t i = 0; i < packets.size(); ++i) apply_one(i);  // decks and strings grow here once

  const std::uint64_t before = g_allocations.load();
  std::size_t i = 0;
  for (auto _ : state) {
    apply_one(i);
    // Goes round the players in turn, so with six of them consecutive packets update different
    // decks.
    if (++i == packets.size()) i = 0;
  }
  // The difference is taken before the counters are filled in, because adding an entry to that map
  // allocates.
  const double allocs = static_cast<double>(g_allocations.load() - before);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/packet"] = benchmark::Counter(allocs / static_cast<double>(state.iterations()));
}

void BM_StatusOnePlayer(benchmark::State& state) { run_status(state, 1); }
void BM_StatusSixPlayers(benchmark::State& state) { run_status(state, 6); }
BENCHMARK(BM_StatusOnePlayer);
BENCHMARK(BM_StatusSixPlayers);

void BM_CopyAllDecksSix(benchmark::State& state) {
  ObserverState st;
  for (int p = 1; p <= 6; ++p) {
    auto parsed = parse_cdj_status(status_packet(static_cast<std::uint8_t>(p), 100));
    apply_cdj_status(st, "169.254.10." + std::to_string(p), *parsed, rt::Instant{});
  }
  std::vector<DeckState> out;
  DeviceTable devices;
  // This first copy lets the reused out and devices grow to size before counting starts; declaring
  // them inside the loop would charge that growth to every copy.
  copy_all_decks(st, out, devices);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    copy_all_decks(st, out, devices);
    // Makes the copied data count as used, so the compiler cannot drop the copy.
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(devices.entries.data());
  }
  state.counters["allocs/copy"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CopyAllDecksSix);

}  // namespace
