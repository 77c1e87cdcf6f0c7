// Fuzz entry for the decoders of what the QTN sends (chunks and commands).
// Besides not crashing: every failure carries a text, and a decoded chunk
// survives our own encoding unchanged.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "qtn/decode.h"
#include "qtn/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto chunk = qtn::decode_binary_message(in);
  if (chunk) {
    auto bytes = qtn::encode(*chunk);
    if (!bytes) std::abort();
    auto again = qtn::decode_binary_message(*bytes);
    if (!again || *again != *chunk) std::abort();
  } else if (chunk.error().empty()) {
    std::abort();
  }
  auto command = qtn::decode_qtn_command(in);
  if (!command && command.error().empty()) std::abort();
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  const std::vector<std::uint8_t> payload(1500, 0x42);
  const auto chunks = qtn::build_chunks(5, "waveform", payload).value();
  for (const auto& d : chunks) seeds.emplace_back(d.begin() + 1, d.end());
  // {"Type": "hotcue", "Value": 3, "Target": 2} and ["play", 0, 1].
  seeds.push_back({0x83, 0xa4, 'T', 'y', 'p', 'e',  0xa6, 'h', 'o', 't', 'c', 'u', 'e', 0xa5,
                   'V',  'a',  'l', 'u', 'e', 0x03, 0xa6, 'T', 'a', 'r', 'g', 'e', 't', 0x02});
  seeds.push_back({0x93, 0xa4, 'p', 'l', 'a', 'y', 0x00, 0x01});
  // Index keys, a skipped nested value, signed integers.
  seeds.push_back({0x84, 0x00, 0xa4, 'c',  'u', 'e', 0x07, 0x92, 0x81, 0x01, 0x90, 0xc0, 0x01,
                   0xd0, 0x05, 0x02, 0xd3, 0,   0,   0,    0,    0,    0,    0,    0x04});
  // Hostile headers.
  seeds.push_back({0xdf, 0xff, 0xff, 0xff, 0xff});
  seeds.push_back({0x81, 0xa4, 'H', 'a', 's', 'h', 0xdd, 0xff, 0xff, 0xff, 0xff, 0x01});
  seeds.push_back({0x81, 0xa4, 'D', 'a', 't', 'a', 0xc6, 0xff, 0xff, 0xff, 0xff});
  return seeds;
}
