#pragma once
// StageLinQ wire forms shared by discovery and the directory connection.
// Every integer is big-endian and unsigned; every builder and parser is pure.
//
// Network string:   u32 byte count n, then n bytes of UTF-16BE code units.
//
// Discovery datagram (UDP 51337):
//   off  size   field
//   0    4      magic "airD"
//   4    16     token of the sender
//   20   4+a    network string: source name
//   ..   4+b    network string: action ("DISCOVERER_HOWDY_" / "DISCOVERER_EXIT_")
//   ..   4+c    network string: software name
//   ..   4+d    network string: software version
//   ..   2      u16 TCP port of the sender's directory service
//
// Directory messages (raw on the directory connection; each opens with a u32 id):
//   id 0  service announcement  token(16), network string name, u16 port   22 + 2 per code unit
//   id 1  timestamp             token(16), 16 zero bytes, u64 ns since 1970  44
//   id 2  service request       token(16)                                    20

#include <array>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/clock.h"

namespace stagelinq {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using Token = std::array<std::uint8_t, 16>;
using Ipv4 = asio::ip::address_v4;

inline constexpr std::uint16_t kDiscoveryPort = 51337;
inline constexpr std::string_view kDiscoveryMagic = "airD";
inline constexpr std::string_view kActionHowdy = "DISCOVERER_HOWDY_";
inline constexpr std::string_view kActionExit = "DISCOVERER_EXIT_";
inline constexpr std::string_view kOwnSoftwareName = "vururerezu";
inline constexpr std::string_view kOwnSoftwareVersion = "2.2.0";
inline constexpr std::string_view kOwnSourceName = "ro2";
// A datagram must be longer than this to be looked at.
inline constexpr std::size_t kMinDiscoveryBytes = 33;

inline constexpr std::uint32_t kMsgServiceAnnouncement = 0;
inline constexpr std::uint32_t kMsgTimestamp = 1;
inline constexpr std::uint32_t kMsgServiceRequest = 2;
inline constexpr std::size_t kTokenOffset = 4;
inline constexpr std::size_t kTimestampBytes = 44;
inline constexpr std::size_t kServiceRequestBytes = 20;
// Id, token and the name's byte count: what precedes a service name.
inline constexpr std::size_t kAnnouncementHeadBytes = 24;
// The longest service name read from a device, in bytes.
inline constexpr std::uint32_t kMaxServiceNameBytes = 1000;

// What one discovery datagram announces.
struct DiscoveredDevice {
  std::string source_name;
  std::string software_name;
  std::string software_version;
  rt::Instant last_seen{};
  Token token{};
  asio::ip::address_v4 ip;
  std::uint16_t port = 0;
};

struct DecodedString {
  std::string text;
  std::size_t consumed = 0;  // 4 + the announced byte count
};

Bytes encode_network_string(std::string_view text);
// The network string at the start of `bytes`; bytes after it are not looked at.
std::expected<DecodedString, std::string> decode_network_string(ByteSpan bytes);
// The same into `text`, which keeps its storage: the bytes it took, or nothing.
std::optional<std::size_t> decode_network_string(ByteSpan bytes, std::string& text);
// UTF-16BE bytes to UTF-8 with every unpaired surrogate as U+FFFD; a last odd byte is ignored.
std::string decode_utf16be_lossy(ByteSpan bytes);

Bytes build_discovery_packet(const Token& token, std::string_view source_name, std::string_view action,
                             std::uint16_t port);
// A device, or nothing for anything that is not a well-formed HOWDY.
std::optional<DiscoveredDevice> parse_discovery_packet(ByteSpan bytes, const asio::ip::address_v4& from,
                                                       rt::Instant now);
// The same into `into` and `action` (the announced action), whose strings keep their storage
// from one datagram to the next; false for anything else, and then both unspecified.
bool parse_discovery_packet(ByteSpan bytes, const asio::ip::address_v4& from, rt::Instant now,
                            DiscoveredDevice& into, std::string& action);

Bytes build_service_announcement(const Token& token, std::string_view service, std::uint16_t port);
// Stamped with the wall clock now; `wall` lets tests pick the time.
Bytes build_timestamp_message(const Token& token,
                              std::chrono::system_clock::time_point wall = std::chrono::system_clock::now());
Bytes build_service_request(const Token& token);

// Two lowercase hexadecimal digits per byte, no separators.
std::string hex_preview(ByteSpan bytes);

}  // namespace stagelinq
