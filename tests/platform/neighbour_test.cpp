// The kernel's answer to a query for one neighbour entry, read from the bytes of the netlink
// layout (native byte order): the entry and its age, no entry, a refusal, or another query's.

#include "platform/neighbour.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the raw bytes of v in the machine's own order. The explicit T at each call fixes the
// field's width, so a literal such as 7 takes exactly the two or four bytes the layout wants.
// Copying with memcpy needs no alignment at the end of the buffer.
template <typename T>
void put(Bytes& b, T v) {
  const auto at = b.size();
  b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}

// nlmsghdr (length, type, flags, sequence, port) and its payload, padded to 4 bytes.
Bytes message(std::uint16_t type, std::uint32_t sequence, const Bytes& payload) {
  Bytes b;
  // The length counts the 16-byte header and the payload but not the padding added below, as
  // netlink defines it. An entry with an address and its ages has a payload of 40 bytes and so the
  // length 56.
  put<std::uint32_t>(b, static_cast<std::uint32_t>(16 + payload.size()));
  put<std::uint16_t>(b, type);
  put<std::uint16_t>(b, 0);
  put<std::uint32_t>(b, sequence);
  put<std::uint32_t>(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// One attribute: its length covers the 4-byte header and the value, while the padding is left out.
// A 3-byte address gives the length 7 in 8 bytes, so a reader must round the length up to find the
// next attribute.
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
  // The fixed part takes 12 bytes: the family and three bytes of padding, the interface index, the
  // state, then flags and type. The first attribute therefore starts at byte 28 of the message.
  Bytes p = {2, 0, 0, 0};
  put<std::int32_t>(p, 7);
  put<std::uint16_t>(p, state);
  p.push_back(0);
  p.push_back(1);
  const auto d = attribute(1, dst);
  p.insert(p.end(), d.begin(), d.end());
  // Without a value the whole attribute is left out, which must read as an unknown age and not as
  // an age of zero.
  if (confirmed_ticks) {
    Bytes info;
    // The ages come in the order confirmed, used, updated, then the reference count. The 5 and 6
    // differ from the confirmed ages in the cases, so a reader that took the wrong field would
    // give 50 or 60 ms.
    for (std::uint32_t v : {*confirmed_ticks, 5u, 6u, 1u}) put<std::uint32_t>(info, v);
    const auto c = attribute(3, info);
    p.insert(p.end(), c.begin(), c.end());
  }
  return message(28, sequence, p);
}

// The same with the entry's hardware address (NDA_LLADDR, 2) of `length` bytes after NDA_DST.
Bytes entry_with_hardware(std::size_t length) {
  Bytes b = entry(5, 0x04, {169, 254, 0, 9}, 150);
  Bytes hw;
  for (std::size_t i = 0; i < length; ++i) hw.push_back(static_cast<std::uint8_t>(0xa0 + i));
  const auto a = attribute(2, hw);
  b.insert(b.end(), a.begin(), a.end());
  // The length written by entry() ends at 56 and would hide the appended attribute, so it is set
  // again. Six hardware bytes make an attribute of 10, padded to 12, and a total of 68.
  const auto total = static_cast<std::uint32_t>(b.size());
  std::memcpy(b.data(), &total, 4);
  return b;
}

// An error message carries a negative errno, or 0 for an acknowledgement. The parser turns -2
// (ENOENT) into "no neighbour" and hands on other codes with the sign removed, as -22 becomes 22.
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
      {"stale, with its hardware address", entry_with_hardware(6),
       platform::NeighbourEntry{0x04, 1500, platform::HardwareAddress{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5}}},
      {"a hardware address of another length is none", entry_with_hardware(8),
       platform::NeighbourEntry{0x04, 1500}},
      {"no entry", error(5, -2), platform::NoNeighbour{}},
      {"refused", error(5, -22), platform::NeighbourRefused{22}},
      {"an acknowledgement says nothing", error(5, 0), platform::NotThisQuery{}},
      {"another query's answer", entry(4, 0x02, {169, 254, 0, 9}, 1), platform::NotThisQuery{}},
      {"another address", entry(5, 0x02, {169, 254, 0, 8}, 1), platform::NotThisQuery{}},
      {"a short address", entry(5, 0x02, {169, 254, 0}, 1), platform::NotThisQuery{}},
      {"an old answer, then this one",
       [] {
         // The first message answers sequence 4 and must be stepped over by its length, not end
         // the search. The second has a confirmed age of 0 ticks, which must stay a known age.
         auto b = entry(4, 0x04, {169, 254, 0, 9}, 1);
         const auto e = entry(5, 0x02, {169, 254, 0, 9}, 0);
         b.insert(b.end(), e.begin(), e.end());
         return b;
       }(),
       platform::NeighbourEntry{0x02, 0}},
      {"a length past the datagram",
       [] {
         auto b = entry(5, 0x02, {169, 254, 0, 9}, 1);
         // Changes the first byte of the message length, which then claims more than the 56 bytes
         // present.
         b[0] = 0xff;
         return b;
       }(),
       platform::NotThisQuery{}},
      {"an attribute length past the message",
       [] {
         auto b = entry(5, 0x02, {169, 254, 0, 9}, 1);
         // Byte 28 begins the length of NDA_DST, the first attribute, which then runs past the end
         // of the message. The message's own length stays right, so only the check on attributes
         // can refuse it.
         b[28] = 0xf0;
         return b;
       }(),
       platform::NotThisQuery{}},
      {"a header alone", Bytes(16, 0), platform::NotThisQuery{}},
      {"nothing", Bytes{}, platform::NotThisQuery{}},
  };
  // The query has sequence 5 and asks for kQtn. The last argument is the number of ticks in a
  // second: 150 ticks at 100 a second are 1500 ms.
  for (const auto& c : cases)
    EXPECT_EQ(platform::parse_neighbour_reply(c.datagram, 5, kQtn, 100), c.want) << c.name;
}

// An ARP packet (after its link-layer header): the hardware address a reply of the QTN came
// from, whatever its destination (a broadcast reply is one); nothing of another packet.
TEST(ArpReply, IsTheQtnsAnswerFromItsHardwareAddress) {
  auto arp = [](std::uint8_t op, platform::Ipv4 sender) {
    // Hardware type 1 (Ethernet), protocol 0x0800 (IPv4), address lengths 6 and 4, then the
    // operation: 1 asks, 2 replies. With the four addresses the packet has 28 bytes.
    Bytes b = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, op};
    for (std::uint8_t v : {0x02, 0x00, 0x00, 0x00, 0x00, 0x09}) b.push_back(v);  // sender hardware
    b.insert(b.end(), sender.begin(), sender.end());                             // sender IPv4
    for (std::uint8_t v : {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}) b.push_back(v);  // target hardware
    for (std::uint8_t v : {169, 254, 0, 1}) b.push_back(v);                      // target IPv4
    return b;
  };
  const platform::HardwareAddress qtn_hw{0x02, 0, 0, 0, 0, 0x09};
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<platform::HardwareAddress> want;
  } cases[] = {
      {"the QTN's reply, sent to every host", arp(2, kQtn), qtn_hw},
      {"padded to the shortest Ethernet frame",
       [&] {
         auto b = arp(2, kQtn);
         // An Ethernet payload has at least 46 bytes, so 18 zero bytes follow the packet and must
         // be ignored.
         b.resize(46);
         return b;
       }(),
       qtn_hw},
      {"a request from the QTN", arp(1, kQtn), std::nullopt},
      {"another host's reply", arp(2, {169, 254, 0, 8}), std::nullopt},
      {"a reply one byte short",
       [&] {
         auto b = arp(2, kQtn);
         b.pop_back();
         return b;
       }(),
       std::nullopt},
      {"another hardware type",
       [&] {
         auto b = arp(2, kQtn);
         // The low byte of the hardware type. The lengths, operation and sender still match, so
         // the type alone must turn the packet away.
         b[1] = 6;
         return b;
       }(),
       std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parse_arp_reply(c.frame, kQtn), c.want) << c.name;
}

}  // namespace
