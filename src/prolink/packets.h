#pragma once
// The common Pro DJ Link header and the packets the bridge builds itself.
//
// Header of every packet, all ports:
//   0  10  magic "Qspt1WmJOL"
//   10  1  packet type
//
// Keepalive, type 0x06, 54 bytes (port 50000 layout):
//   11 0x00 | 12..31 name | 32 0x01 | 33 0x01 | 34..35 length 54 | 36 marker
//   37 0x00 | 38..43 MAC | 44..47 IPv4 | 48 devices seen | 49..51 zero
//   52 device number | 53 0x20
// Disconnect, type 0x08, 41 bytes (port 50000 layout):
//   11 0x00 | 12..31 name | 32 0x01 | 33 0x01 | 34..35 length 41
//   36 device number | 37..40 zero
// Query, type 0x55, 44 bytes (port 50002 layout: the name starts at 11):
//   11..30 name | 31 0x01 | 32 req1 | 33 marker | 34 req2 | 35 req3
//   36..39 request word | 40 req4 | 41 req5 | 42 req6 | 43 req7
//
// The marker byte carries the bridge's Link ID (1..8) so that other bridges
// can tell which one it uses; link_marker() is the one definition of it, and
// the transport-control packets use the same routine for their check byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace prolink {

using DeviceName = std::array<std::uint8_t, 20>;
using Mac = std::array<std::uint8_t, 6>;
using Ipv4Bytes = std::array<std::uint8_t, 4>;

inline constexpr std::array<std::uint8_t, 10> kMagic = {'Q', 's', 'p', 't', '1', 'W', 'm', 'J', 'O', 'L'};
inline constexpr std::size_t kTypeOffset = 10;

inline constexpr std::uint8_t kTypeKeepalive = 0x06;
inline constexpr std::uint8_t kTypeDisconnect = 0x08;
inline constexpr std::uint8_t kTypeQuery = 0x55;

inline constexpr std::size_t kKeepaliveSize = 54;
inline constexpr std::size_t kDisconnectSize = 41;
inline constexpr std::size_t kQuerySize = 44;
inline constexpr std::size_t kKeepaliveMarkerOffset = 36;
inline constexpr std::size_t kQueryMarkerOffset = 33;
// Bytes 3..5 of the sender's MAC inside a keepalive.
inline constexpr std::size_t kKeepaliveMacTailOffset = 41;

// "QZB-QUILLMARDEN" followed by five zero bytes.
DeviceName bridge_device_name();

// At least 11 bytes (header with type) and the magic at offset 0.
bool has_magic(std::span<const std::uint8_t> datagram);

std::array<std::uint8_t, kKeepaliveSize> build_keepalive(const DeviceName& name, const Ipv4Bytes& ip,
                                                         const Mac& mac, std::uint8_t device_number,
                                                         std::uint8_t devices_seen, std::uint8_t link_id);

std::array<std::uint8_t, kDisconnectSize> build_disconnect(const DeviceName& name,
                                                           std::uint8_t device_number);

// `mac` only feeds the marker; `word` is written in the order given.
std::array<std::uint8_t, kQuerySize> build_obs_query(const DeviceName& name, const Mac& mac,
                                                     std::uint8_t req1, std::uint8_t req2, std::uint8_t req3,
                                                     std::array<std::uint8_t, 4> word, std::uint8_t req4,
                                                     std::uint8_t req5, std::uint8_t req6, std::uint8_t req7,
                                                     std::uint8_t link_id);

// Link ID of another bridge's keepalive: candidates 1..8 in order, the first
// whose marker matches byte 36; nothing for fewer than 54 bytes or no match.
// Inverse of the marker build_keepalive writes.
std::optional<std::uint8_t> decode_keepalive_link_id(std::span<const std::uint8_t> datagram);

// The marker / check byte: a CRC-8 over every byte of `packet` except
// packet[marker_offset], then MAC bytes 3..5, then the Link ID. The Link ID
// enters last through a bijective CRC step, so different Link IDs always give
// different markers for the same other bytes.
std::uint8_t link_marker(std::span<const std::uint8_t> packet, std::size_t marker_offset, const Mac& mac,
                         std::uint8_t link_id);

}  // namespace prolink
