/*
 * Builds the keepalive, disconnect and query datagrams and reads the Link ID back out of another
 * bridge's keepalive. Each builder starts from a zeroed array, so bytes it does not set go out as
 * zero. The keepalive and the query finish with link_marker, a CRC over the packet, part of the
 * MAC and the Link ID; the decoder repeats that CRC for one candidate ID after another until the
 * marker agrees.
 */
#include "prolink/packets.h"

#include <algorithm>
#include <cstring>

namespace prolink {

namespace {

constexpr char kBridgeName[] = "QZB-QUILLMARDEN";

// CRC-8, polynomial x^8 + x^5 + x^3 + x^2 + x + 1 (0x2F). With a non-zero
// constant term, one table step is a bijection of the running value.
constexpr std::uint8_t kCrcPoly = 0x2F;
constexpr std::uint8_t kCrcInit = 0xA5;

constexpr std::array<std::uint8_t, 256> make_crc_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    // Bits shifted past bit 7 stay in c until the cast drops them. For i = 1, seven shifts give
    // 0x80 and the eighth gives 0x100 ^ 0x2F = 0x12F, so t[1] is 0x2F.
    for (int b = 0; b < 8; ++b) c = (c & 0x80) ? ((c << 1) ^ kCrcPoly) : (c << 1);
    t[i] = static_cast<std::uint8_t>(c);
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

constexpr std::uint8_t crc_step(std::uint8_t crc, std::uint8_t byte) { return kCrcTable[crc ^ byte]; }

template <std::size_t N>
void put_header(std::array<std::uint8_t, N>& p, std::uint8_t type) {
  std::copy(kMagic.begin(), kMagic.end(), p.begin());
  p[kTypeOffset] = type;
}

}  // namespace

DeviceName bridge_device_name() {
  DeviceName n{};
  // Leaves out the terminating NUL. The name must fit the 20 bytes of DeviceName, or this copy
  // would run past the end.
  std::memcpy(n.data(), kBridgeName, sizeof(kBridgeName) - 1);
  return n;
}

bool has_magic(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= kTypeOffset + 1 && std::equal(kMagic.begin(), kMagic.end(), datagram.begin());
}

std::uint8_t link_marker(std::span<const std::uint8_t> packet, std::size_t marker_offset, const Mac& mac,
                         std::uint8_t link_id) {
  std::uint8_t crc = kCrcInit;
  for (std::size_t i = 0; i < packet.size(); ++i) {
    // Skipping the marker's own byte lets the sender compute over a zero there and the receiver
    // over the finished marker, with the same result.
    if (i != marker_offset) crc = crc_step(crc, packet[i]);
  }
  crc = crc_step(crc, mac[3]);
  crc = crc_step(crc, mac[4]);
  crc = crc_step(crc, mac[5]);
  return crc_step(crc, link_id);
}

std::array<std::uint8_t, kKeepaliveSize> build_keepalive(const DeviceName& name, const Ipv4Bytes& ip,
                                                         const Mac& mac, std::uint8_t device_number,
                                                         std::uint8_t devices_seen, std::uint8_t link_id) {
  std::array<std::uint8_t, kKeepaliveSize> p{};
  put_header(p, kTypeKeepalive);
  std::copy(name.begin(), name.end(), p.begin() + 12);
  p[32] = 0x01;
  p[33] = 0x01;
  p[34] = 0x00;
  p[35] = static_cast<std::uint8_t>(kKeepaliveSize);
  std::copy(mac.begin(), mac.end(), p.begin() + 38);
  std::copy(ip.begin(), ip.end(), p.begin() + 44);
  p[48] = devices_seen;
  p[52] = device_number;
  p[53] = 0x20;
  // Must stay the last write: a byte changed afterwards would no longer agree with the marker.
  p[kKeepaliveMarkerOffset] = link_marker(p, kKeepaliveMarkerOffset, mac, link_id);
  return p;
}

std::array<std::uint8_t, kDisconnectSize> build_disconnect(const DeviceName& name,
                                                           std::uint8_t device_number) {
  std::array<std::uint8_t, kDisconnectSize> p{};
  put_header(p, kTypeDisconnect);
  std::copy(name.begin(), name.end(), p.begin() + 12);
  p[32] = 0x01;
  p[33] = 0x01;
  p[34] = 0x00;
  p[35] = static_cast<std::uint8_t>(kDisconnectSize);
  // Byte 36 holds the device number here, where a keepalive has its marker, so a disconnect
  // carries no Link ID.
  p[36] = device_number;
  return p;
}

std::array<std::uint8_t, kQuerySize> build_obs_query(const DeviceName& name, const Mac& mac,
                                                     std::uint8_t req1, std::uint8_t req2, std::uint8_t req3,
                                                     std::array<std::uint8_t, 4> word, std::uint8_t req4,
                                                     std::uint8_t req5, std::uint8_t req6, std::uint8_t req7,
                                                     std::uint8_t link_id) {
  std::array<std::uint8_t, kQuerySize> p{};
  put_header(p, kTypeQuery);
  std::copy(name.begin(), name.end(), p.begin() + 11);
  p[31] = 0x01;
  p[32] = req1;
  p[34] = req2;
  p[35] = req3;
  std::copy(word.begin(), word.end(), p.begin() + 36);
  p[40] = req4;
  p[41] = req5;
  p[42] = req6;
  p[43] = req7;
  p[kQueryMarkerOffset] = link_marker(p, kQueryMarkerOffset, mac, link_id);
  return p;
}

std::optional<std::uint8_t> decode_keepalive_link_id(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kKeepaliveSize) return std::nullopt;
  // Only MAC bytes 3..5 enter the marker; take them from where the sender
  // put its own MAC.
  Mac tail{};
  std::copy_n(datagram.begin() + kKeepaliveMacTailOffset, 3, tail.begin() + 3);
  const std::uint8_t marker = datagram[kKeepaliveMarkerOffset];
  // The last CRC step maps different IDs to different values, so at most one candidate can match.
  // A marker byte from an unrelated sender can still match by chance, as 8 of the 256 values do.
  for (std::uint8_t candidate = 1; candidate <= 8; ++candidate) {
    if (link_marker(datagram, kKeepaliveMarkerOffset, tail, candidate) == marker) return candidate;
  }
  return std::nullopt;
}

}  // namespace prolink
