/*
 * Finds the outgoing interface for one IPv4 address by asking the system, without sending anything
 * to that address. On Linux a netlink request is answered with a route message, whose attributes
 * give the interface index and the gateway. Elsewhere a connected datagram socket reveals the
 * source address, which is then looked up in the interface list. Each call opens its own socket,
 * so calls share no state here.
 */
#include "platform/route.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_options.h"

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace platform {

#ifdef __linux__

// RTM_GETROUTE for the one address: the kernel answers with the route it
// would take, policy rules included, whose RTA_OIF is the outgoing interface
// and whose RTA_GATEWAY, when present, the router it goes through.
std::optional<RouteChoice> route_to(const Ipv4& destination) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::nullopt;
  // Without this limit a missing answer would block the caller for good. When it runs out,
  // recvfrom fails and the result is none.
  const timeval wait{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr header;
    rtmsg route;
    alignas(NLMSG_ALIGNTO) unsigned char attributes[RTA_SPACE(4)];
  } request{};
  // A fixed number is enough, because the socket is new and carries just this one request.
  constexpr std::uint32_t kSequence = 1;
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kSequence;
  request.route.rtm_family = AF_INET;
  // All 32 bits count: the question is about a single host, not a network.
  request.route.rtm_dst_len = 32;
  auto* dst = reinterpret_cast<rtattr*>(request.attributes);
  dst->rta_type = RTA_DST;
  dst->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(dst), destination.data(), 4);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) unsigned char buffer[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != kSequence) continue;
      // An error message is also how the kernel says that no route leads there, so both cases end
      // as none.
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      RouteChoice choice;
      int attr_left = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(static_cast<rtmsg*>(NLMSG_DATA(h))); RTA_OK(a, attr_left);
           a = RTA_NEXT(a, attr_left)) {
        // The attributes can come in either order, so the loop runs to the end instead of stopping
        // at the interface index.
        if (a->rta_type == RTA_GATEWAY) choice.via_gateway = true;
        if (a->rta_type != RTA_OIF || RTA_PAYLOAD(a) < sizeof(std::uint32_t)) continue;
        std::uint32_t index = 0;
        std::memcpy(&index, RTA_DATA(a), sizeof index);
        choice.index = index;
      }
      // Index 0 means that no usable interface attribute was found, as real indexes start at 1.
      if (choice.index == 0) return std::nullopt;
      return choice;
    }
  }
}

#else

// Elsewhere: the source address the system picks for a connected datagram
// socket, and the interface that holds it; a gateway is not told.
std::optional<RouteChoice> route_to(const Ipv4& destination) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  std::memcpy(&to.sin_addr.s_addr, destination.data(), 4);
  // Connecting a datagram socket sends no packet; it makes the system choose a route and with it
  // the local address read below.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  Ipv4 source{};
  std::memcpy(source.data(), &local.sin_addr.s_addr, 4);
  const unsigned index = index_of_address(source, *system_interfaces());
  if (index == 0) return std::nullopt;
  return RouteChoice{index, false};
}

#endif

}  // namespace platform
