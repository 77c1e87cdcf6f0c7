/*
 * Asks the Linux kernel for one neighbour entry over netlink, and sends ARP requests and reads the
 * replies over a packet socket. The parsing works on byte spans and touches no socket. A query
 * numbers its request, and parse_neighbour_reply looks only at messages with that number, leaving
 * the check of the address to parse_entry. The probe's sending and reading share one non-blocking
 * socket, so a reply is found only by a later read. Outside Linux the parsers remain, while
 * queries yield nothing and sending returns a fixed error text.
 */
#include "platform/neighbour.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
constexpr std::uint16_t kTypeError = 2;        // NLMSG_ERROR
constexpr std::uint16_t kTypeNeighbour = 28;   // RTM_NEWNEIGH
constexpr std::uint16_t kAttrDst = 1;          // NDA_DST
constexpr std::uint16_t kAttrLinkAddress = 2;  // NDA_LLADDR
constexpr std::uint16_t kAttrCacheInfo = 3;    // NDA_CACHEINFO: confirmed, used, updated, refcnt (u32 each)
constexpr std::uint8_t kFamilyInet = 2;        // AF_INET
constexpr int kNoEntry = 2;                    // ENOENT

// Netlink lengths leave out the padding up to the next 4-byte boundary, so a step to the next item
// must add it: 5 becomes 8, 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Copies the bytes because the position need not be aligned for T. Nothing is checked here: the
// caller must know that sizeof(T) bytes exist at `at`.
template <typename T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// Collects state, hardware address and age in one pass over the attributes, in whatever order they
// come. The entry counts only if a destination attribute equals `address`; without one the message
// is passed over as not ours.
NeighbourReply parse_entry(std::span<const std::uint8_t> msg, const Ipv4& address, long ticks_per_second) {
  if (msg.size() < kHeaderSize + kNdmsgSize) return NotThisQuery{};
  const auto ndm = msg.subspan(kHeaderSize);
  if (ndm[0] != kFamilyInet) return NotThisQuery{};
  NeighbourEntry entry;
  entry.state = read_at<std::uint16_t>(ndm, kNdmStateAt);
  bool ours = false;
  std::size_t at = kNdmsgSize;
  // `at` never exceeds the size here, which keeps the unsigned subtraction from wrapping to a huge
  // number.
  while (ndm.size() - at >= kAttrHeader) {
    const std::size_t len = read_at<std::uint16_t>(ndm, at);
    const std::uint16_t type = read_at<std::uint16_t>(ndm, at + 2);
    // A length below 4 cannot even cover the attribute's own header, and 0 would keep the loop on
    // the spot; one beyond the rest would read outside the message. What was collected before
    // still counts.
    if (len < kAttrHeader || len > ndm.size() - at) break;
    const auto value = ndm.subspan(at + kAttrHeader, len - kAttrHeader);
    if (type == kAttrDst && value.size() == 4) ours = std::memcmp(value.data(), address.data(), 4) == 0;
    if (type == kAttrLinkAddress && value.size() == 6) {
      HardwareAddress hw{};
      std::memcpy(hw.data(), value.data(), 6);
      entry.hardware = hw;
    }
    if (type == kAttrCacheInfo && value.size() >= 4) {
      // The age arrives in clock ticks: at 100 ticks a second, 250 ticks give 250 * 1000 / 100 =
      // 2500 ms. The product needs 64 bits, and a result too large for 32 bits is held at the
      // maximum.
      const std::uint64_t ticks = read_at<std::uint32_t>(value, 0);
      const std::uint64_t ms =
          ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100);
      entry.confirmed_ms =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
    }
    at += align4(len);
    // The last attribute may come without its padding, so the rounded step can land past the end.
    if (at > ndm.size()) break;
  }
  if (!ours) return NotThisQuery{};
  return entry;
}

}  // namespace

// In the 28-byte packet the sender's hardware address is at offset 8 and its IPv4 address at 14.
// The fields from 18 on, which say whom the reply is for, are not compared, so an answer to
// another host counts too. Longer frames are accepted, as short Ethernet frames carry padding.
std::optional<HardwareAddress> parse_arp_reply(std::span<const std::uint8_t> frame, const Ipv4& target) {
  // Hardware type 1 (Ethernet), protocol 0x0800 (IPv4), 6- and 4-byte addresses, operation 2.
  static constexpr std::uint8_t kReplyHead[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
  if (frame.size() < 28 || std::memcmp(frame.data(), kReplyHead, sizeof kReplyHead) != 0) return std::nullopt;
  if (std::memcmp(frame.data() + 14, target.data(), 4) != 0) return std::nullopt;
  HardwareAddress hw{};
  std::memcpy(hw.data(), frame.data() + 8, 6);
  return hw;
}

// Walks the messages of one datagram until one with this sequence number settles the query.
// Acknowledgements, other message types and entries for other addresses do not end the walk; a
// broken length does.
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
        // The smallest 32-bit value is left out because its negation would overflow; -1 becomes
        // NeighbourRefused{1}.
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
  // Without a positive answer from sysconf the default of 100 ticks a second stays.
  if (const long tps = ::sysconf(_SC_CLK_TCK); tps > 0) ticks_per_second_ = tps;
}

// The outer optional tells whether the kernel answered, the inner one whether it has an entry.
// Callers must test the outer one first, since "no entry" and "could not ask" are different
// results.
std::optional<std::optional<NeighbourEntry>> NeighbourQuery::ask(unsigned interface_index,
                                                                 const Ipv4& address) {
  // The kernel's index field is a signed int, so a larger value would turn negative; 0 names no
  // interface.
  if (!fd_ || interface_index == 0 ||
      interface_index > static_cast<unsigned>(std::numeric_limits<int>::max()))
    return std::nullopt;
  // Sent as raw bytes, so the members must follow one another as netlink expects: 16 bytes of
  // header, 12 of ndmsg and 8 for one attribute, 36 in all.
  struct {
    nlmsghdr header;
    ndmsg neighbour;
    alignas(NLMSG_ALIGNTO) unsigned char attributes[RTA_SPACE(4)];
  } request{};
  // A new number for each query keeps a late answer to an earlier one, still queued on the socket,
  // from being taken for this one. After the counter wraps, 0 is skipped.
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
  // The bound counts interrupted reads and foreign datagrams too, so a stream of unrelated
  // messages cannot hold the caller.
  for (int reads = 0; reads < 16; ++reads) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The wait of at most 20 ms is granted once per query: a second empty queue ends it, even if
      // the first wait was cut short by some other message.
      if (std::exchange(waited, true) || ::poll(&p, 1, 20) <= 0) return std::nullopt;
      continue;
    }
    if (n <= 0) return std::nullopt;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    const auto reply =
        parse_neighbour_reply({buffer, static_cast<std::size_t>(n)}, sequence_, address, ticks_per_second_);
    if (const auto* entry = std::get_if<NeighbourEntry>(&reply)) return std::optional<NeighbourEntry>(*entry);
    // This is a filled outer optional around an empty one. Returning std::nullopt here would
    // report that the table could not be asked.
    if (std::holds_alternative<NoNeighbour>(reply)) return std::optional<NeighbourEntry>();
    if (std::holds_alternative<NeighbourRefused>(reply)) return std::nullopt;
  }
  return std::nullopt;
}

// Adds up the three phases in milliseconds: with a base of 30000, a delay of 5 s and 3 checks 1000
// ms apart, the result is 45000 + 5000 + 3000 = 53000. One unreadable setting voids the whole
// bound.
std::optional<std::chrono::milliseconds> kernel_failure_bound(const std::string& interface_name) {
  // The name becomes one component of a path, so a slash or a dot name would lead to another
  // directory.
  if (interface_name.empty() || interface_name.find('/') != std::string::npos || interface_name == "." ||
      interface_name == "..")
    return std::nullopt;
  auto read = [&](const char* name) -> std::optional<long long> {
    const std::string path = "/proc/sys/net/ipv4/neigh/" + interface_name + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char text[32] = {};
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return std::nullopt;
    long long v = 0;
    // Parsing stops at the first character that is no digit, such as the newline that ends the
    // file's text.
    const auto r = std::from_chars(text, text + n, v);
    // The upper limit, together with the cap of 1000 on the checks below, keeps the sum far from
    // overflowing 64 bits.
    if (r.ec != std::errc{} || v < 0 || v > 86'400'000) return std::nullopt;
    return v;
  };
  const auto base = read("base_reachable_time_ms");
  const auto delay = read("delay_first_probe_time");  // seconds
  const auto checks = read("ucast_solicit");
  const auto retrans = read("retrans_time_ms");
  if (!base || !delay || !checks || !retrans) return std::nullopt;
  return std::chrono::milliseconds(*base * 3 / 2 + *delay * 1000 +
                                   std::min<long long>(*checks, 1000) * *retrans);
}

// With SOCK_DGRAM the kernel removes the link-layer header on receipt and builds it on sending, so
// the buffers here start at the ARP packet itself.
AddressProbe::AddressProbe()
    : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                   static_cast<int>(htons(ETH_P_ARP)))) {
  if (!fd_) open_error_ = error_text(errno);
}

void AddressProbe::read_replies(const Ipv4& target,
                                const std::function<void(unsigned, const HardwareAddress&)>& replied,
                                int limit) const {
  if (!fd_) return;
  std::uint8_t frame[128];
  // Each pass uses up one of `limit`, whether the frame was a reply from `target` or not. Frames
  // beyond it stay queued for the next call.
  for (int i = 0; i < limit; ++i) {
    sockaddr_ll from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_.get(), frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    // A frame this machine sent itself is no answer from the target.
    if (from.sll_pkttype == PACKET_OUTGOING || from.sll_ifindex <= 0) continue;
    if (const auto hw = parse_arp_reply({frame, static_cast<std::size_t>(n)}, target))
      replied(static_cast<unsigned>(from.sll_ifindex), *hw);
  }
}

// Success means only that the kernel took the request; whether anyone answers shows in
// read_replies.
std::string AddressProbe::send(unsigned interface_index, const HardwareAddress& hardware, const Ipv4& sender,
                               const Ipv4& target, const std::optional<HardwareAddress>& to_host) const {
  if (!fd_) return open_error_;
  if (interface_index == 0 || interface_index > static_cast<unsigned>(std::numeric_limits<int>::max()))
    return "no such interface";
  // The ARP request: Ethernet, IPv4, 6- and 4-byte addresses, operation 1; the target's
  // hardware address unknown.
  std::uint8_t arp[28] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  // Sender hardware address at 8, sender IPv4 at 14, target IPv4 at 24; bytes 18 to 23, the
  // target's hardware address, stay zero.
  std::memcpy(arp + 8, hardware.data(), 6);
  std::memcpy(arp + 14, sender.data(), 4);
  std::memcpy(arp + 24, target.data(), 4);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = static_cast<int>(interface_index);
  to.sll_halen = 6;
  if (to_host)
    std::memcpy(to.sll_addr, to_host->data(), 6);
  else
    std::memset(to.sll_addr, 0xff, 6);
  for (;;) {
    if (::sendto(fd_.get(), arp, sizeof arp, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
      return {};
    // Only an interrupted call is repeated. A full send queue comes back as an error text, since
    // the socket does not block.
    if (errno != EINTR) return error_text(errno);
  }
}

#else

NeighbourQuery::NeighbourQuery() = default;
std::optional<std::optional<NeighbourEntry>> NeighbourQuery::ask(unsigned, const Ipv4&) {
  return std::nullopt;
}
std::optional<std::chrono::milliseconds> kernel_failure_bound(const std::string&) { return std::nullopt; }
AddressProbe::AddressProbe() : open_error_("not available on this system") {}
std::string AddressProbe::send(unsigned, const HardwareAddress&, const Ipv4&, const Ipv4&,
                               const std::optional<HardwareAddress>&) const {
  return open_error_;
}
void AddressProbe::read_replies(const Ipv4&, const std::function<void(unsigned, const HardwareAddress&)>&,
                                int) const {}

#endif

}  // namespace platform
