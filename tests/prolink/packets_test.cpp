/*
 * Pins the exact bytes of the packets the bridge sends and the marker byte that carries the link
 * ID. Keepalive, disconnect and query are compared with complete expected packets, so a shifted
 * field shows up at once. The remaining tests vary one input at a time, such as a MAC byte, the
 * link ID or the length, to show what the marker covers and when decoding must fail.
 */
#include "prolink/packets.h"

#include <gtest/gtest.h>

#include <vector>

namespace prolink {
namespace {

const Mac kMac = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
const Ipv4Bytes kIp = {169, 254, 10, 20};

#define MAGIC 'Q', 's', 'p', 't', '1', 'W', 'm', 'J', 'O', 'L'
// The name field is always 20 bytes: 15 characters and five zeros as padding.
#define NAME 'Q', 'Z', 'B', '-', 'Q', 'U', 'I', 'L', 'L', 'M', 'A', 'R', 'D', 'E', 'N', 0, 0, 0, 0, 0

template <std::size_t N>
std::vector<std::uint8_t> vec(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

TEST(Packets, BridgeDeviceName) {
  const std::vector<std::uint8_t> want = {NAME};
  EXPECT_EQ(vec(bridge_device_name()), want);
}

TEST(Packets, KeepaliveGolden) {
  // Marker bytes from an independent bit-serial CRC-8 (poly 0x2F, init 0xA5).
  const std::vector<std::uint8_t> want = {
      MAGIC, 0x06, 0x00, NAME,              // 0..31
      0x01,  0x01, 0x00, 0x36,              // 32..35
      0x5e,  0x00,                          // 36 marker (Link ID 2), 37
      0x00,  0x1b, 0x21, 0xaa, 0xbb, 0xcc,  // 38..43 MAC
      169,   254,  10,   20,                // 44..47 IPv4
      0x03,  0x00, 0x00, 0x00,              // 48 devices seen, 49..51
      0x05,  0x20,                          // 52 device number, 53
  };
  EXPECT_EQ(vec(build_keepalive(bridge_device_name(), kIp, kMac, 5, 3, 2)), want);
  // Another link ID changes nothing but the marker in byte 36.
  auto with7 = want;
  with7[36] = 0xcd;
  EXPECT_EQ(vec(build_keepalive(bridge_device_name(), kIp, kMac, 5, 3, 7)), with7);
}

TEST(Packets, DisconnectGolden) {
  // The 0x29 in byte 35 equals the whole length of 41 bytes, as 0x36 does for the 54 bytes of the
  // keepalive.
  const std::vector<std::uint8_t> want = {MAGIC, 0x08, 0x00, NAME, 0x01, 0x01, 0x00, 0x29, 0x05, 0, 0, 0, 0};
  EXPECT_EQ(vec(build_disconnect(bridge_device_name(), 5)), want);
}

TEST(Packets, QueryGolden) {
  // The name starts at byte 11 here, one earlier than in a keepalive, so the offsets of the two
  // packets must not be mixed up.
  const std::vector<std::uint8_t> want = {
      MAGIC, 0x55, NAME,        // 0..30
      0x01,  0x05,              // 31, 32 first request byte
      0xc3,                     // 33 marker (Link ID 2)
      0x08,  0x03,              // 34, 35
      0x00,  0x00, 0x12, 0x34,  // 36..39 request word
      0x00,  0x00, 0x00, 0x00,  // 40..43
  };
  EXPECT_EQ(
      vec(build_obs_query(bridge_device_name(), kMac, 0x05, 0x08, 0x03, {0, 0, 0x12, 0x34}, 0, 0, 0, 0, 2)),
      want);
  auto with8 = want;
  with8[33] = 0xca;
  EXPECT_EQ(
      vec(build_obs_query(bridge_device_name(), kMac, 0x05, 0x08, 0x03, {0, 0, 0x12, 0x34}, 0, 0, 0, 0, 8)),
      with8);
}

TEST(Packets, QueryMarkerUsesOnlyMacTail) {
  Mac other = kMac;
  other[0] = 0x99;  // bytes 0..2 do not enter the marker
  EXPECT_EQ(build_obs_query(bridge_device_name(), kMac, 1, 2, 3, {4, 5, 6, 7}, 8, 9, 10, 11, 4),
            build_obs_query(bridge_device_name(), other, 1, 2, 3, {4, 5, 6, 7}, 8, 9, 10, 11, 4));
  // Byte 5 does enter the marker, so flipping a single bit of it has to change the packet.
  other[5] ^= 1;
  EXPECT_NE(build_obs_query(bridge_device_name(), kMac, 1, 2, 3, {4, 5, 6, 7}, 8, 9, 10, 11, 4),
            build_obs_query(bridge_device_name(), other, 1, 2, 3, {4, 5, 6, 7}, 8, 9, 10, 11, 4));
}

TEST(Packets, LinkIdRoundTripForEveryIdAndSeveralMacs) {
  const std::vector<Mac> macs = {kMac,
                                 {0, 0, 0, 0, 0, 0},
                                 {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                 {0x02, 0x42, 0xac, 0x11, 0x00, 0x02},
                                 {0x3c, 0x22, 0xfb, 0x01, 0x80, 0x7f}};
  for (const auto& mac : macs) {
    for (std::uint8_t devices = 1; devices < 4; ++devices) {
      for (std::uint8_t id = 1; id <= 8; ++id) {
        // The decoder is given the packet alone, so the ID must be recoverable from the marker and
        // the bytes around it, whatever the MAC and the device count. Five MACs, three counts and
        // eight IDs make 120 round trips.
        const auto ka = build_keepalive(bridge_device_name(), kIp, mac, 5, devices, id);
        EXPECT_EQ(decode_keepalive_link_id(ka), id) << int(id);
      }
    }
  }
}

TEST(Packets, LinkIdNeedsFullKeepalive) {
  const auto ka = build_keepalive(bridge_device_name(), kIp, kMac, 5, 1, 3);
  // One byte short of the 54 a keepalive has.
  EXPECT_EQ(decode_keepalive_link_id(std::span(ka).first(53)), std::nullopt);
  // A changed byte the marker covers breaks the match for the true ID.
  auto bad = ka;
  bad[48] ^= 0x01;
  // The damaged packet may decode to nothing or to another ID; the one result ruled out is the
  // true 3.
  EXPECT_NE(decode_keepalive_link_id(bad), std::optional<std::uint8_t>(3));
}

TEST(Packets, KeepalivesDifferOnlyInMarkerAcrossLinkIds) {
  const auto a = build_keepalive(bridge_device_name(), kIp, kMac, 5, 2, 1);
  for (std::uint8_t id = 2; id <= 8; ++id) {
    auto b = build_keepalive(bridge_device_name(), kIp, kMac, 5, 2, id);
    EXPECT_NE(a[36], b[36]);
    // With the marker copied over, the arrays must be equal, which rules out a difference in any
    // other byte.
    b[36] = a[36];
    EXPECT_EQ(a, b);
  }
}

TEST(Packets, HasMagic) {
  std::vector<std::uint8_t> p = {MAGIC, 0x0a};
  EXPECT_TRUE(has_magic(p));
  // The ten magic bytes alone are not enough; at least one more must follow.
  EXPECT_FALSE(has_magic(std::span(p).first(10)));
  p[3] = 'x';
  EXPECT_FALSE(has_magic(p));
  EXPECT_FALSE(has_magic({}));
}

TEST(Packets, LinkMarkerSkipsOnlyTheMarkerByte) {
  std::vector<std::uint8_t> p(42, 0x11);
  const auto m = link_marker(p, 0x21, kMac, 3);
  // 0x21 is byte 33, the marker's own place in a query. Changing it leaves the result alone, while
  // changing its neighbour at 0x20 does not.
  p[0x21] = 0x99;
  EXPECT_EQ(link_marker(p, 0x21, kMac, 3), m);
  p[0x20] = 0x99;
  EXPECT_NE(link_marker(p, 0x21, kMac, 3), m);
}

}  // namespace
}  // namespace prolink
