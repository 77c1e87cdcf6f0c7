// Arbitrary bytes into the metadata and loop decoders of the data packets,
// applied to a scratch deck. Each input is also tried behind a header of
// each layout (CDJ-3000 and other models, both sub-kinds, a loop). Broken
// invariants trap.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prolink/packets.h"
#include "prolink/track_metadata.h"

namespace {

using namespace prolink;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void run(std::span<const std::uint8_t> d, DeckState& deck) {
  if (const auto m = decode_metadata_packet(d)) {
    const auto applied = apply_metadata(deck, *m, rt::Instant{});
    check(deck.track_length_ms < 36'000'000);
    if (applied.line) check(applied.line->find('\n') == std::string::npos);
    check(!applied.line || applied.deck_changed);
  }
  if (const auto loop = parse_loop_packet(d)) {
    check(loop->first < loop->second && loop->second <= 36'000'000);
    deck.looping = true;
    (void)apply_loop(deck, 2, *loop);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DeckState deck;
  run({data, size}, deck);
  std::vector<std::uint8_t> d(data, data + size);
  if (d.size() < 600) d.resize(600, 0);
  std::copy(kMagic.begin(), kMagic.end(), d.begin());
  d[kTypeOffset] = 0x56;
  struct Layout {
    const char* name;
    std::uint8_t kind, sub_kind;
  };
  for (const Layout l : {Layout{"CDJ-3000", 1, 0}, Layout{"CDJ-900", 0, 0}, Layout{"CDJ-900", 0, 1},
                         Layout{"CDJ-900", 8, 0}}) {
    std::fill(d.begin() + 11, d.begin() + 31, 0);
    std::copy(l.name, l.name + std::char_traits<char>::length(l.name), d.begin() + 11);
    d[37] = l.kind;
    d[38] = l.sub_kind;
    run(std::span(d).first(std::max<std::size_t>(size, 53)), deck);
  }
  check(deck.metadata_count >= 4);
  return 0;
}

namespace {

// A data packet of the given size: the magic, type 0x56, a device name, the kind and sub-kind.
std::vector<std::uint8_t> packet(std::size_t size, std::string_view name, std::uint8_t kind,
                                 std::uint8_t sub_kind) {
  std::vector<std::uint8_t> d(size, 0);
  std::copy(kMagic.begin(), kMagic.end(), d.begin());
  d[kTypeOffset] = 0x56;
  std::copy(name.begin(), name.end(), d.begin() + 11);
  d[37] = kind;
  d[38] = sub_kind;
  return d;
}

void put_be(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

void put_utf16(std::vector<std::uint8_t>& d, std::size_t at, std::string_view ascii) {
  for (std::size_t i = 0; i < ascii.size(); ++i) d[at + 2 * i + 1] = static_cast<std::uint8_t>(ascii[i]);
}

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  auto titles = packet(568, "CDJ-2000NXS2", 0, 0);
  put_utf16(titles, 52, "Night Drive");
  put_utf16(titles, 308, "The Band");
  put_be(titles, 564, 12000, 2);
  put_be(titles, 566, 300, 2);
  auto cdj3000 = packet(588, "CDJ-3000", 1, 0);
  put_utf16(cdj3000, 52, "Night Drive");
  put_utf16(cdj3000, 308, "The Band");
  put_be(cdj3000, 40, 77, 4);  // names its track
  auto length = packet(68, "CDJ-900", 0, 1);
  put_be(length, 56, 123000, 4);
  auto loop = packet(64, "CDJ-900", 8, 0);
  put_be(loop, 56, 1000, 4);
  put_be(loop, 60, 9000, 4);
  return {titles, cdj3000, length, loop};
}
