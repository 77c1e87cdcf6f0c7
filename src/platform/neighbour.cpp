#include "platform/neighbour.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#ifdef __linux__
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <netpacket/packet.h>
#include <poll.h>
#endif

namespace platform {
namespace {

// The netlink layouts read here (native byte order, 4-byte alignment).
constexpr std::size_t kHeaderSize = 16;  // nlmsghdr: length u32, type u16, flags u16, sequence u32, port u32
constexpr std::size_t kNdmsgSize = 12;  // ndmsg: family u8, pad, pad u16, ifindex i32, state u16, flags, type
constexpr std::size_t kNdmStateAt = 8;  // within ndmsg
constexpr std::size_t kAttrHeader = 4;  // rtattr: length u16, type u16
constexpr std::uint16_t kTypeError = 2;       // NLMSG_ERROR
constexpr std::uint16_t kTypeNeighbour = 28;  // RTM_NEWNEIGH
constexpr std::uint16_t kAttrDst = 1;         // NDA_DST
constexpr std::uint16_t kAttrCacheInfo = 3;   // NDA_CACHEINFO: confirmed, used, updated, refcnt (u32 each)
constexpr std::uint8_t kFamilyInet = 2;       // AF_INET
constexpr int kNoEntry = 2;                   // ENOENT

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

template <typename T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

NeighbourReply parse_entry(std::span<const std::uint8_t> msg, const Ipv4& address, long ticks_per_second) {
  if (msg.size() < kHeaderSize + kNdmsgSize) return NotThisQuery{};
  const auto ndm = msg.subspan(kHeaderSize);
  if (ndm[0] != kFamilyInet) return NotThisQuery{};
  NeighbourEntry entry;
  entry.state = read_at<std::uint16_t>(ndm, kNdmStateAt);
  bool ours = false;
  std::size_t at = kNdmsgSize;
  while (ndm.size() - at >= kAttrHeader) {
    const std::size_t len = read_at<std::uint16_t>(ndm, at);
    const std::uint16_t type = read_at<std::uint16_t>(ndm, at + 2);
    if (len < kAttrHeader || len > ndm.size() - at) break;
    const auto value = ndm.subspan(at + kAttrHeader, len - kAttrHeader);
    if (type == kAttrDst && value.size() == 4) ours = std::memcmp(value.data(), address.data(), 4) == 0;
    if (type == kAttrCacheInfo && value.size() >= 4) {
      const std::uint64_t ticks = read_at<std::uint32_t>(value, 0);
      const std::uint64_t ms =
          ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100);
      entry.confirmed_ms =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
    }
    at += align4(len);
    if (at > ndm.size()) break;
  }
  if (!ours) return NotThisQuery{};
  return entry;
}

}  // namespace

NeighbourReply parse_neighbour_reply(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                                     const Ipv4& address, long ticks_per_second) {
  std::size_t at = 0;
  while (datagram.size() - at >= kHeaderSize) {
    const std::size_t len = read_at<std::uint32_t>(datagram, at);
    if (len < kHeaderSize || len > datagram.size() - at) break;
    const auto msg = datagram.subspan(at, len);
    const std::uint16_t type = read_at<std::uint16_t>(msg, 4);
    if (read_at<std::uint32_t>(msg, 8) == sequence) {
      if (type == kTypeError && msg.size() >= kHeaderSize + 4) {
        const std::int32_t error = read_at<std::int32_t>(msg, kHeaderSize);
        // The kernel's errors are negative errno values; 0 is an acknowledgement.
        if (error == -kNoEntry) return NoNeighbour{};
        if (error < 0 && error > std::numeric_limits<std::int32_t>::min()) return NeighbourRefused{-error};
      } else if (type == kTypeNeighbour) {
        if (auto r = parse_entry(msg, address, ticks_per_second); !std::holds_alternative<NotThisQuery>(r))
          return r;
      }
    }
    at += align4(len);
    if (at > datagram.size()) break;
  }
  return NotThisQuery{};
}

#ifdef __linux__

NeighbourQuery::NeighbourQuery()
    : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
  if (const long tps = ::sysconf(_SC_CLK_TCK); tps > 0) ticks_per_second_ = tps;
}

std::optional<std::optional<NeighbourEntry>> NeighbourQuery::ask(unsigned interface_index,
                                                                 const Ipv4& address) {
  if (!fd_ || interface_index == 0 ||
      interface_index > static_cast<unsigned>(std::numeric_limits<int>::max()))
    return std::nullopt;
  struct {
    nlmsghdr header;
    ndmsg neighbour;
    alignas(NLMSG_ALIGNTO) unsigned char attributes[RTA_SPACE(4)];
  } request{};
  if (++sequence_ == 0) ++sequence_;
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg)) + RTA_SPACE(4);
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence_;
  request.neighbour.ndm_family = AF_INET;
  request.neighbour.ndm_ifindex = static_cast<int>(interface_index);
  auto* dst = reinterpret_cast<rtattr*>(request.attributes);
  dst->rta_type = NDA_DST;
  dst->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(dst), address.data(), 4);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return std::nullopt;

  // The kernel answers before sendto() returns; one short wait covers a kernel that does not,
  // so that a query never holds its thread (nor a join of it) for long.
  alignas(nlmsghdr) std::uint8_t buffer[8192];
  bool waited = false;
  for (int reads = 0; reads < 16; ++reads) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (std::exchange(waited, true) || ::poll(&p, 1, 20) <= 0) return std::nullopt;
      continue;
    }
    if (n <= 0) return std::nullopt;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    const auto reply =
        parse_neighbour_reply({buffer, static_cast<std::size_t>(n)}, sequence_, address, ticks_per_second_);
    if (const auto* entry = std::get_if<NeighbourEntry>(&reply)) return std::optional<NeighbourEntry>(*entry);
    if (std::holds_alternative<NoNeighbour>(reply)) return std::optional<NeighbourEntry>();
    if (std::holds_alternative<NeighbourRefused>(reply)) return std::nullopt;
  }
  return std::nullopt;
}

AddressProbe::AddressProbe() : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  // Protocol 0: the socket receives nothing; the kernel reads the answers.
  if (!fd_) open_error_ = error_text(errno);
}

std::string AddressProbe::send(unsigned interface_index, const HardwareAddress& hardware, const Ipv4& sender,
                               const Ipv4& target) const {
  if (!fd_) return open_error_;
  if (interface_index == 0 || interface_index > static_cast<unsigned>(std::numeric_limits<int>::max()))
    return "no such interface";
  // The ARP request: Ethernet, IPv4, 6- and 4-byte addresses, operation 1; the target's
  // hardware address unknown.
  std::uint8_t arp[28] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  std::memcpy(arp + 8, hardware.data(), 6);
  std::memcpy(arp + 14, sender.data(), 4);
  std::memcpy(arp + 24, target.data(), 4);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = static_cast<int>(interface_index);
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  for (;;) {
    if (::sendto(fd_.get(), arp, sizeof arp, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
      return {};
    if (errno != EINTR) return error_text(errno);
  }
}

#else

NeighbourQuery::NeighbourQuery() = default;
std::optional<std::optional<NeighbourEntry>> NeighbourQuery::ask(unsigned, const Ipv4&) {
  return std::nullopt;
}
AddressProbe::AddressProbe() : open_error_("not available on this system") {}
std::string AddressProbe::send(unsigned, const HardwareAddress&, const Ipv4&, const Ipv4&) const {
  return open_error_;
}

#endif

}  // namespace platform
