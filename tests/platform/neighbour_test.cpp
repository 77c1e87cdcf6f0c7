// The kernel's answer to a query for one neighbour entry, read from the bytes of the netlink
// layout (native byte order): the entry and its age, no entry, a refusal, or another query's.

#include "platform/neighbour.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
void put(Bytes& b, T v) {
  const auto at = b.size();
  b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}

// nlmsghdr (length, type, flags, sequence, port) and its payload, padded to 4 bytes.
Bytes message(std::uint16_t type, std::uint32_t sequence, const Bytes& payload) {
  Bytes b;
  put<std::uint32_t>(b, static_cast<std::uint32_t>(16 + payload.size()));
  put<std::uint16_t>(b, type);
  put<std::uint16_t>(b, 0);
  put<std::uint32_t>(b, sequence);
  put<std::uint32_t>(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

Bytes attribute(std::uint16_t type, const Bytes& value) {
  Bytes b;
  put<std::uint16_t>(b, static_cast<std::uint16_t>(4 + value.size()));
  put<std::uint16_t>(b, type);
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// RTM_NEWNEIGH (28): ndmsg (family 2, ifindex 7, state), NDA_DST (1), NDA_CACHEINFO (3).
Bytes entry(std::uint32_t sequence, std::uint16_t state, Bytes dst,
            std::optional<std::uint32_t> confirmed_ticks) {
  Bytes p = {2, 0, 0, 0};
  put<std::int32_t>(p, 7);
  put<std::uint16_t>(p, state);
  p.push_back(0);
  p.push_back(1);
  const auto d = attribute(1, dst);
  p.insert(p.end(), d.begin(), d.end());
  if (confirmed_ticks) {
    Bytes info;
    for (std::uint32_t v : {*confirmed_ticks, 5u, 6u, 1u}) put<std::uint32_t>(info, v);
    const auto c = attribute(3, info);
    p.insert(p.end(), c.begin(), c.end());
  }
  return message(28, sequence, p);
}

Bytes error(std::uint32_t sequence, std::int32_t code) {
  Bytes p;
  put<std::int32_t>(p, code);
  p.resize(p.size() + 16);  // the request's header, echoed
  return message(2, sequence, p);
}

const platform::Ipv4 kQtn{169, 254, 0, 9};

TEST(NeighbourReply, IsReadFromTheKernelsLayout) {
  struct Case {
    const char* name;
    Bytes datagram;
    platform::NeighbourReply want;
  } cases[] = {
      {"reachable, confirmed 150 ticks ago", entry(5, 0x02, {169, 254, 0, 9}, 150),
       platform::NeighbourEntry{0x02, 1500}},
      {"stale, without its ages", entry(5, 0x04, {169, 254, 0, 9}, std::nullopt),
       platform::NeighbourEntry{0x04, std::nullopt}},
      {"no entry", error(5, -2), platform::NoNeighbour{}},
      {"refused", error(5, -22), platform::NeighbourRefused{22}},
      {"an acknowledgement says nothing", error(5, 0), platform::NotThisQuery{}},
      {"another query's answer", entry(4, 0x02, {169, 254, 0, 9}, 1), platform::NotThisQuery{}},
      {"another address", entry(5, 0x02, {169, 254, 0, 8}, 1), platform::NotThisQuery{}},
      {"a short address", entry(5, 0x02, {169, 254, 0}, 1), platform::NotThisQuery{}},
      {"an old answer, then this one",
       [] {
         auto b = entry(4, 0x04, {169, 254, 0, 9}, 1);
         const auto e = entry(5, 0x02, {169, 254, 0, 9}, 0);
         b.insert(b.end(), e.begin(), e.end());
         return b;
       }(),
       platform::NeighbourEntry{0x02, 0}},
      {"a length past the datagram",
       [] {
         auto b = entry(5, 0x02, {169, 254, 0, 9}, 1);
         b[0] = 0xff;
         return b;
       }(),
       platform::NotThisQuery{}},
      {"an attribute length past the message",
       [] {
         auto b = entry(5, 0x02, {169, 254, 0, 9}, 1);
         b[28] = 0xf0;
         return b;
       }(),
       platform::NotThisQuery{}},
      {"a header alone", Bytes(16, 0), platform::NotThisQuery{}},
      {"nothing", Bytes{}, platform::NotThisQuery{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::parse_neighbour_reply(c.datagram, 5, kQtn, 100), c.want) << c.name;
}

}  // namespace
