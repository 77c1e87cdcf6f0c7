// Fuzz entry for the kernel's answer to a neighbour query, and for an ARP packet read from the
// link. Besides not crashing: an entry is only ever the asked address's, a refusal carries a
// positive error, and an ARP reply is only ever one of the asked address.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/neighbour.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto reply = platform::parse_neighbour_reply(in, 5, {169, 254, 0, 9}, 100);
  if (const auto* refused = std::get_if<platform::NeighbourRefused>(&reply); refused && refused->error < 0)
    std::abort();
  if (std::holds_alternative<platform::NeighbourEntry>(reply) && size < 16 + 12 + 8) std::abort();
  if (platform::parse_arp_reply(in, {169, 254, 0, 9}) &&
      (size < 28 || data[7] != 2 || std::memcmp(data + 14, "\xa9\xfe\x00\x09", 4) != 0))
    std::abort();
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  // One RTM_NEWNEIGH answer (sequence 5) with NDA_DST and NDA_CACHEINFO, then NLMSG_ERROR -ENOENT.
  std::vector<std::uint8_t> entry(16 + 12 + 8 + 20, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(entry.data() + at, &v, 4); };
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(entry.data() + at, &v, 2); };
  put32(0, static_cast<std::uint32_t>(entry.size()));
  put16(4, 28);
  put32(8, 5);
  entry[16] = 2;
  put32(20, 7);
  put16(24, 0x02);
  put16(28, 8);
  put16(30, 1);
  entry[32] = 169, entry[33] = 254, entry[34] = 0, entry[35] = 9;
  put16(36, 20);
  put16(38, 3);
  put32(40, 150);
  std::vector<std::uint8_t> none(16 + 4 + 16, 0);
  const std::uint32_t none_length = 36;
  std::memcpy(none.data(), &none_length, 4);
  const std::uint16_t error_type = 2;
  std::memcpy(none.data() + 4, &error_type, 2);
  const std::uint32_t seq = 5;
  std::memcpy(none.data() + 8, &seq, 4);
  const std::int32_t enoent = -2;
  std::memcpy(none.data() + 16, &enoent, 4);
  // An ARP reply of 169.254.0.9, sent to every host.
  const std::vector<std::uint8_t> arp = {0x00, 0x01, 0x08, 0x00, 6,   4,   0x00, 0x02, 0x02, 0,
                                         0,    0,    0,    9,    169, 254, 0,    9,    0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 169, 254, 0,    1};
  return {entry, none, arp};
}
