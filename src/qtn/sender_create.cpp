// Creation of the QTN sender and its UDP socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/route.h"
#include "platform/udp_socket.h"
#include "qtn/sender.h"
#include "rt/log.h"

namespace qtn {
namespace {

constexpr int kSendBufferBytes = 4 * 1024 * 1024;
constexpr std::string_view kMulticastGroup = "239.0.0.1";

std::error_code last_error() { return {errno, std::system_category()}; }

// The production socket: a non-blocking IPv4 UDP socket shared by every
// sending task. sendto() on one descriptor from several threads is safe, and
// each call is one whole datagram.
class UdpSocket final : public DatagramSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket() override {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }

  std::error_code send_to(std::span<const std::uint8_t> datagram, const SendTarget& target) override {
    auto addr = target.resolve();
    if (!addr) return addr.error();
    for (;;) {
      const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_in));
      if (n >= 0) return {};
      if (errno != EINTR) return last_error();
    }
  }

 private:
  int fd_;
};

// The QTN's unicast datagrams when more than one adapter holds its subnet: one socket tied to
// each adapter, and the datagrams go by the link the QTN has answered on (the kernel's
// neighbour table, asked on a sending thread at most every kRecheck, or kRecheckUnknown while
// it is not known), the bridge's own when it answered on several. Until it has answered on
// one they go by each, which also makes the kernel ask on every link where the QTN is; a QTN
// that two links both reach gets a datagram twice only until the next look. Multicast copies
// go by the ordinary socket. Thread-safe: the choice is one atomic, each look taken by one thread.
class LinksSocket final : public DatagramSocket {
 public:
  struct Link {
    QtnLink link;
    std::unique_ptr<UdpSocket> socket;
  };
  static constexpr auto kRecheck = std::chrono::milliseconds(500);
  static constexpr auto kRecheckUnknown = std::chrono::milliseconds(50);
  // Unanswered this long on every link, the QTN is told as not reached.
  static constexpr auto kUnansweredAfter = std::chrono::seconds(3);

  LinksSocket(std::shared_ptr<UdpSocket> primary, std::vector<Link> links, Ipv4 qtn, std::string qtn_text,
              unsigned bridge_index)
      : primary_(std::move(primary)),
        links_(std::move(links)),
        qtn_(qtn),
        qtn_text_(std::move(qtn_text)),
        bridge_index_(bridge_index),
        started_(now_ns()) {
    for (const auto& l : links_) {
      names_ += (names_.empty() ? "" : ", ") + l.link.name;
      plain_.push_back(l.link);
    }
    unanswered_category_.text = fmt::format(
        "it is on the subnet of more than one adapter ({}) and has answered on none of them", names_);
  }

  std::error_code send_to(std::span<const std::uint8_t> datagram, const SendTarget& target) override {
    auto addr = target.resolve();
    if (!addr) return addr.error();
    const auto* to = reinterpret_cast<const std::uint8_t*>(&addr->sin_addr.s_addr);
    if (to[0] >= 224 && to[0] <= 239) return primary_->send_to(datagram, target);
    recheck();
    const std::uint32_t chosen = chosen_.load(std::memory_order_relaxed);
    if (chosen != 0)
      return links_[static_cast<std::size_t>(std::countr_zero(chosen))].socket->send_to(datagram, target);
    bool delivered = false;
    std::error_code failed;
    for (const auto& l : links_) {
      const std::error_code ec = l.socket->send_to(datagram, target);
      if (ec)
        failed = ec;
      else
        delivered = true;
    }
    if (!delivered) return failed;
    return unanswered_.load(std::memory_order_relaxed) ? unanswered_error() : std::error_code{};
  }

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void recheck() {
    const std::int64_t now = now_ns();
    std::int64_t due = next_check_.load(std::memory_order_relaxed);
    if (now < due) return;
    const auto wait = chosen_.load(std::memory_order_relaxed) != 0 ? kRecheck : kRecheckUnknown;
    if (!next_check_.compare_exchange_strong(
            due, now + std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count()))
      return;
    const auto answered = platform::neighbour_interfaces(qtn_);
    const std::uint32_t chosen = answered ? choose_link(plain_, *answered, bridge_index_).value_or(0) : 0;
    const std::uint32_t before = chosen_.exchange(chosen);
    // A table that cannot be read tells nothing: by each link, and nothing said of the QTN.
    if (!answered) {
      unanswered_.store(false);
      return;
    }
    auto& log = rt::module_log("qtn");
    if (chosen != 0) {
      last_answer_.store(now, std::memory_order_relaxed);
      unanswered_.store(false);
      if (chosen != before)
        VB_INFO(log, "QTN {} answers on {}: its datagrams leave by that adapter", qtn_text_,
                links_[static_cast<std::size_t>(std::countr_zero(chosen))].link.name);
      return;
    }
    if (before != 0)
      VB_INFO(log, "QTN {} no longer answers on {}: looking for it on {}", qtn_text_,
              links_[static_cast<std::size_t>(std::countr_zero(before))].link.name, names_);
    const std::int64_t since = std::max(started_, last_answer_.load(std::memory_order_relaxed));
    const bool long_unanswered =
        now - since >= std::chrono::duration_cast<std::chrono::nanoseconds>(kUnansweredAfter).count();
    if (long_unanswered && !unanswered_.exchange(true))
      VB_WARN(log, "QTN {} is on the subnet of {} and has answered on none of them", qtn_text_, names_);
  }

  // The reason told with a datagram that went out by a link the QTN has not answered on.
  struct UnansweredCategory final : std::error_category {
    std::string text;
    const char* name() const noexcept override { return "qtn link"; }
    std::string message(int) const override { return text; }
  };
  std::error_code unanswered_error() const { return {1, unanswered_category_}; }

  std::shared_ptr<UdpSocket> primary_;
  std::vector<Link> links_;
  Ipv4 qtn_;
  std::string qtn_text_;
  unsigned bridge_index_;
  std::string names_;
  std::vector<QtnLink> plain_;
  UnansweredCategory unanswered_category_;
  std::int64_t started_;
  std::atomic<std::int64_t> last_answer_{0};
  std::atomic<std::int64_t> next_check_{0};
  std::atomic<std::uint32_t> chosen_{0};
  std::atomic<bool> unanswered_{false};
};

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

  const auto qtn = platform::parse_ipv4(qtn_ip);
  std::optional<Ipv4> tied;
  QtnEgress way;
  if (const auto bridge = platform::parse_ipv4(bridge_ip); bridge && qtn) {
    way = find_qtn_egress(*bridge, *qtn);
    tied = way.tied;
    if (!way.links.empty()) {
      // Logged with the links once their sockets are made.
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

  std::optional<Ipv4> egress;
  if (use_multicast && qtn) {
    egress = tied ? tied : find_local_ipv4_in_subnet(*qtn);
    for (const auto& l : way.links)
      if (l.index == way.bridge_index) egress = l.address;
  }

  // Bound to the egress address for multicast, so the group copy leaves by the QTN's subnet.
  auto opened = platform::open_udp_socket({.address = use_multicast && egress ? *egress : platform::Ipv4{},
                                           .broadcast = true,
                                           .device_of = tied,
                                           .interfaces = platform::system_interfaces().get()});
  if (!opened) return std::unexpected(fmt::format("{}: {}", opened.error().step, opened.error().text));
  auto sock = std::make_shared<UdpSocket>(opened->release());  // closes the descriptor on every early return
  const int fd = sock->fd();

  // A smaller buffer only drops datagrams sooner under load: warn and go on.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes) != 0)
    VB_WARN(log, "QTN: could not raise send buffer size: {}", last_error().message());

  if (use_multicast) {
    if (egress) {
      in_addr ifaddr{};
      std::memcpy(&ifaddr.s_addr, egress->data(), 4);
      if (auto r = set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, ifaddr, "set_multicast_if_v4"); !r)
        return std::unexpected(r.error());
    } else {
      VB_WARN(log, "QTN multicast: no local IPv4 in {}'s subnet; egress NIC will be kernel-default", qtn_ip);
    }
    if (auto r = set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, int{1}, "set_multicast_ttl_v4"); !r)
      return std::unexpected(r.error());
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
  if (!way.links.empty() && qtn) {
    std::vector<LinksSocket::Link> links;
    for (const auto& l : way.links) {
      auto tied_socket = platform::open_udp_socket(
          {.broadcast = true, .device_of = l.address, .interfaces = platform::system_interfaces().get()});
      if (!tied_socket) {
        VB_WARN(log, "QTN {}: no socket on {}: {}: {}", qtn_ip, l.name, tied_socket.error().step,
                tied_socket.error().text);
        continue;
      }
      const int link_fd = tied_socket->get();
      if (::setsockopt(link_fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes) != 0)
        VB_WARN(log, "QTN: could not raise send buffer size: {}", last_error().message());
      links.push_back({l, std::make_unique<UdpSocket>(tied_socket->release())});
    }
    if (links.size() >= 2) {
      std::string names;
      for (const auto& l : links) names += (names.empty() ? "" : ", ") + l.link.name;
      VB_INFO(log,
              "QTN {} is on the subnet of more than one adapter ({}): its datagrams leave by the one it "
              "answers on, by each until that is known",
              qtn_ip, names);
      socket =
          std::make_shared<LinksSocket>(sock, std::move(links), *qtn, std::string(qtn_ip), way.bridge_index);
    } else {
      VB_INFO(log, "QTN {}: its datagrams leave as the system routes them (now by {})", qtn_ip,
              way.route_interface.empty() ? "no interface" : way.route_interface);
    }
  }
  auto route =
      std::make_shared<Route>(std::move(socket), std::move(unicast_target), std::move(multicast_target));
  route->address = std::string(qtn_ip);
  route->port = port;
  route->egress = use_multicast ? egress : std::nullopt;
  return std::shared_ptr<QtnSender>(new QtnSender(std::move(route)));
}

}  // namespace qtn
