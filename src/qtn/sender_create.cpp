// Creation of the QTN sender and its UDP socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/route.h"
#include "platform/udp_socket.h"
#include "qtn/links_socket.h"
#include "qtn/sender.h"
#include "rt/log.h"

namespace qtn {
namespace {

// Builds a ready-to-use sender in one pass: it settles which local interface the datagrams should
// leave by, opens and configures a UDP socket for that choice, and publishes socket and targets as
// the sender's route. The interface choice comes first because the bind address, the device tie
// and the multicast options all depend on it. Failures to open the socket or set a multicast
// option end creation with an error text, while a refused buffer size is only logged. When
// adapters share the QTN's subnet, the plain socket is wrapped in one that works per link.
constexpr int kSendBufferBytes = 4 * 1024 * 1024;
constexpr std::string_view kMulticastGroup = "239.0.0.1";

// Call it straight after the failing system call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// The production socket: a non-blocking IPv4 UDP socket shared by every
// sending task. sendto() on one descriptor from several threads is safe, and
// each call is one whole datagram.
class UdpSocket final : public DatagramSocket {
 public:
  // Takes ownership of the descriptor and closes it on destruction, so copying is deleted: two
  // owners would close it twice.
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket() override {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }

  // Resolves the target on every send, so a changed host lookup takes effect without a new socket;
  // a failed lookup is returned as the send's error and nothing is sent.
  std::error_code send_to(std::span<const std::uint8_t> datagram, const SendTarget& target) override {
    auto addr = target.resolve();
    if (!addr) return addr.error();
    for (;;) {
      const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_in));
      if (n >= 0) return {};
      // EINTR means a signal interrupted the call before anything was sent, so the same datagram
      // is tried again. Other errors, a full buffer included, go back to the caller, which counts
      // them or retries.
      if (errno != EINTR) return last_error();
    }
  }

 private:
  int fd_;
};

// The option's length is taken from T, so the caller must pass exactly the type the option
// expects: in_addr for the interface, int for TTL and loopback.
template <typename T>
std::expected<void, std::string> set_option(int fd, int level, int name, const T& value,
                                            std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return std::unexpected(fmt::format("{}: {}", what, last_error().message()));
  return {};
}

}  // namespace

std::expected<std::shared_ptr<QtnSender>, std::string> QtnSender::new_with_multicast(
    std::string_view qtn_ip, std::uint16_t port, bool use_multicast, std::string_view bridge_ip) {
  auto& log = rt::module_log("qtn");
  std::string unicast_target = fmt::format("{}:{}", qtn_ip, port);

  // A host name does not parse and is no error: the egress choice is skipped and the name is
  // resolved when sending.
  const auto qtn = platform::parse_ipv4(qtn_ip);
  std::optional<Ipv4> tied;
  QtnEgress way;
  // A group or the limited broadcast as the QTN's own address: the system would send it by its
  // default route (a laptop's Wi-Fi), away from the players' network. A socket bound to the
  // bridge's address sends both by the adapter that holds it, with no right needed.
  std::optional<Ipv4> group_egress;
  if (const auto bridge = platform::parse_ipv4(bridge_ip); bridge && qtn) {
    way = find_qtn_egress(*bridge, *qtn);
    tied = way.tied;
    const bool group = (*qtn)[0] >= 224 && (*qtn)[0] <= 239;
    const bool limited_broadcast = *qtn == Ipv4{255, 255, 255, 255};
    // Index 0 means no interface holds the bridge's address, and binding to such an address would
    // fail.
    if ((group || limited_broadcast) && (*bridge)[0] != 127 && way.bridge_index != 0) group_egress = *bridge;
    if (group_egress) {
      VB_INFO(log, "QTN {} is a {} address: its datagrams leave by the bridge's interface {}", qtn_ip,
              group ? "group" : "broadcast", bridge_ip);
    } else if (way.links.size() >= 2) {
      // Logged with the links below.
    } else if (tied) {
      VB_INFO(log,
              "QTN {} is on the subnet of the bridge's interface {}: its datagrams leave by that interface",
              qtn_ip, bridge_ip);
    } else {
      const std::string now =
          way.route_interface.empty() ? "no route leads there now" : "now by " + way.route_interface;
      VB_INFO(log, "QTN {}: its datagrams leave as the system routes them ({}{})", qtn_ip, now,
              way.on_bridge_subnet ? fmt::format(", not by the bridge's interface {}", bridge_ip) : "");
    }
  } else if (!bridge_ip.empty()) {
    VB_INFO(log, "QTN {}: its datagrams leave as the system routes them", qtn_ip);
  }

  std::optional<Ipv4> egress = group_egress;
  if (use_multicast && qtn && !egress) {
    egress = tied ? tied : find_local_ipv4_in_subnet(*qtn);
    // With several links `tied` is none, so the subnet search may have picked another adapter; the
    // bridge's own link wins. With links 4 and 7 and bridge index 7, the address of link 7 is
    // used.
    for (const auto& l : way.links)
      if (l.index == way.bridge_index) egress = l.address;
  }

  // Bound to the egress address for multicast, so the group copy leaves by the QTN's subnet.
  auto opened = platform::open_udp_socket(
      {.address = (use_multicast || group_egress) && egress ? *egress : platform::Ipv4{},
       .broadcast = true,
       .device_of = tied,
       .interfaces = platform::system_interfaces().get()});
  if (!opened) return std::unexpected(fmt::format("{}: {}", opened.error().step, opened.error().text));
  auto sock = std::make_shared<UdpSocket>(opened->release());  // closes the descriptor on every early return
  const int fd = sock->fd();

  // A smaller buffer only drops datagrams sooner under load: warn and go on.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes) != 0)
    VB_WARN(log, "QTN: could not raise send buffer size: {}", last_error().message());

  if (group_egress && !use_multicast) {
    in_addr ifaddr{};
    // Ipv4 holds its octets in written order, which is network byte order, so they are copied
    // without swapping.
    std::memcpy(&ifaddr.s_addr, group_egress->data(), 4);
    if (auto r = set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, ifaddr, "set_multicast_if_v4"); !r)
      return std::unexpected(r.error());
  }
  if (use_multicast) {
    if (egress) {
      in_addr ifaddr{};
      std::memcpy(&ifaddr.s_addr, egress->data(), 4);
      if (auto r = set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, ifaddr, "set_multicast_if_v4"); !r)
        return std::unexpected(r.error());
    } else {
      // Not fatal: the socket is then bound to no particular address and the system picks the
      // multicast interface.
      VB_WARN(log, "QTN multicast: no local IPv4 in {}'s subnet; egress NIC will be kernel-default", qtn_ip);
    }
    // TTL 1 keeps the group copy on the local network, as routers do not forward it.
    if (auto r = set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, int{1}, "set_multicast_ttl_v4"); !r)
      return std::unexpected(r.error());
    // Lets group members on this same machine receive the copy too.
    if (auto r = set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, int{1}, "set_multicast_loop_v4"); !r)
      return std::unexpected(r.error());
  }

  std::optional<std::string> multicast_target;
  if (use_multicast) {
    VB_INFO(log, "QTN multicast bound to {} for target subnet {}",
            egress ? platform::ipv4_text(*egress) : "0.0.0.0", qtn_ip);
    multicast_target = fmt::format("{}:{}", kMulticastGroup, port);
  }
  std::shared_ptr<DatagramSocket> socket = sock;
  // A single link is enough for the wrapper, which also learns whether the QTN answers at all.
  if (!way.links.empty() && qtn) {
    if (way.links.size() >= 2) {
      std::string names;
      for (const auto& l : way.links) names += (names.empty() ? "" : ", ") + l.name;
      VB_INFO(log,
              "QTN {} is on the subnet of more than one adapter ({}): its datagrams leave by the one it "
              "answers on, by each until that is known",
              qtn_ip, names);
    }
    // Copies the address text because the lambda outlives this call, while `qtn_ip` is only a
    // view. A null result tells that the link's socket could not be opened.
    auto open_link = [qtn_text = std::string(qtn_ip)](const QtnLink& l) -> std::shared_ptr<DatagramSocket> {
      auto tied_socket = platform::open_udp_socket(
          {.broadcast = true, .device_of = l.address, .interfaces = platform::system_interfaces().get()});
      if (!tied_socket) {
        VB_WARN(rt::module_log("qtn"), "QTN {}: no socket on {}: {}: {}", qtn_text, l.name,
                tied_socket.error().step, tied_socket.error().text);
        return nullptr;
      }
      const int link_fd = tied_socket->get();
      if (::setsockopt(link_fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes) != 0)
        VB_WARN(rt::module_log("qtn"), "QTN: could not raise send buffer size: {}", last_error().message());
      return std::make_shared<UdpSocket>(tied_socket->release());
    };
    const auto bridge = platform::parse_ipv4(bridge_ip);
    socket = std::make_shared<LinksSocket>(sock, *qtn, std::string(qtn_ip), bridge.value_or(Ipv4{}),
                                           std::move(open_link), platform::system_interfaces());
  }
  // Filled in while still private to this function; once handed to the sender the route is const
  // and shared between threads.
  auto route =
      std::make_shared<Route>(std::move(socket), std::move(unicast_target), std::move(multicast_target));
  route->address = std::string(qtn_ip);
  route->port = port;
  // Set only with multicast, so an egress chosen just for a group or broadcast QTN is not reported
  // by egress_address().
  route->egress = use_multicast ? egress : std::nullopt;
  return std::shared_ptr<QtnSender>(new QtnSender(std::move(route)));
}

}  // namespace qtn
