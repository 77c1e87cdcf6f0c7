/*
 * Opens IPv4 sockets bound to a chosen local address and works out whether a device lies on that
 * address's network. Both socket functions make a raw descriptor, set its options, bind it and
 * only then hand it to asio, with failures returned as text. On the other side, the list from
 * local_ipv4_nets feeds check_reachable, whose hint unreachable_warning turns into advice. The
 * functions share no state.
 */
#include "stagelinq/sockets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/socket_options.h"
#include "rt/escape.h"

namespace stagelinq {

namespace {

// Errors come back as values, not exceptions, which the race in tcp_connect_bound relies on.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The result is dropped on purpose: a refused option leaves a socket that can still be used.
void set_flag(int fd, int level, int option) {
  const int one = 1;
  (void)::setsockopt(fd, level, option, &one, sizeof one);
}

// Address and port go from host to network byte order here; port 0 lets the system choose one at
// bind.
sockaddr_in to_sockaddr(Ipv4 addr, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(addr.to_uint());
  return sin;
}

bool same_network(Ipv4 a, Ipv4 b, Ipv4 mask) { return ((a.to_uint() ^ b.to_uint()) & mask.to_uint()) == 0; }

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<asio::ip::tcp::socket>, std::string>> tcp_connect_bound(
    Ipv4 local, asio::ip::tcp::endpoint remote, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  using Result = std::expected<std::shared_ptr<asio::ip::tcp::socket>, std::string>;
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) co_return Result(std::unexpect, "socket: " + platform::error_text(errno));
  set_flag(fd.get(), SOL_SOCKET, SO_REUSEADDR);
  const unsigned limit_ms = static_cast<unsigned>(kUnacknowledgedLimit.count());
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
  const auto sin = to_sockaddr(local, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    co_return Result(std::unexpect,
                     fmt::format("bind {}: {}", local.to_string(), platform::error_text(errno)));
  }
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
  std::error_code ec;
  // Until assign succeeds, `fd` still owns the descriptor and closes it on an early return. The
  // release below then leaves the asio socket as sole owner, so it is not closed twice.
  socket->assign(asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) co_return Result(std::unexpect, "register socket: " + ec.message());
  fd.release();
  const std::string where = fmt::format("{}:{}", remote.address().to_string(), remote.port());

  asio::steady_timer timer(executor, timeout);
  // The first to finish cancels the other. A refused connect is a value here, so it ends the race
  // at once; as an exception it would leave || waiting for the timer.
  auto outcome = co_await (socket->async_connect(remote, kTuple) || timer.async_wait(kTuple));
  if (outcome.index() == 1) {
    co_return Result(std::unexpect, fmt::format("connect {}: {}", where, platform::error_text(ETIMEDOUT)));
  }
  if (auto [cec] = std::get<0>(outcome); cec) {
    co_return Result(std::unexpect, fmt::format("connect {}: {}", where, cec.message()));
  }
  co_return socket;
}

std::expected<SharedUdp, std::string> bound_udp(asio::ip::udp::endpoint at,
                                                const asio::any_io_executor& executor) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected(platform::error_text(errno));
  // These options must be set before bind, which is when the system checks whether the port can be
  // shared.
  set_flag(fd.get(), SOL_SOCKET, SO_REUSEADDR);
  set_flag(fd.get(), SOL_SOCKET, SO_BROADCAST);
  set_flag(fd.get(), SOL_SOCKET, SO_REUSEPORT);
  // `at` must hold an IPv4 address, since to_v4 throws on any other.
  const auto sin = to_sockaddr(at.address().to_v4(), at.port());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    return std::unexpected(platform::error_text(errno));
  }
  if (auto r = platform::set_non_blocking(fd.get()); !r) return std::unexpected(r.error());
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  std::error_code ec;
  socket->assign(asio::ip::udp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(ec.message());
  fd.release();
  // Makes asio's own synchronous calls return would_block instead of waiting for the socket.
  socket->non_blocking(true, ec);
  return socket;
}

std::vector<LocalNet> local_ipv4_nets(const platform::InterfaceSource& interfaces) {
  std::vector<LocalNet> out;
  auto list = interfaces.enumerate();
  if (!list) return out;
  for (const auto& e : *list) {
    if (!e.ipv4 || !e.netmask) continue;
    out.push_back(LocalNet{e.name, Ipv4(*e.ipv4), Ipv4(*e.netmask)});
  }
  return out;
}

Reachability check_reachable(const std::vector<LocalNet>& nets, Ipv4 interface_ip, Ipv4 device) {
  const Ipv4 none;
  const LocalNet* own = nullptr;
  for (const auto& n : nets) {
    if (n.address == interface_ip && n.netmask != none) {
      own = &n;
      break;
    }
  }
  // An interface that is not listed, or has no usable mask, proves nothing, so the default of
  // reachable stands; so does an empty list after a failed enumeration.
  if (!own || same_network(device, interface_ip, own->netmask)) return {};
  Reachability r{false, std::nullopt};
  for (const auto& n : nets) {
    // The first match in list order wins; with none, the hint stays empty.
    if (n.address != interface_ip && n.netmask != none && same_network(device, n.address, n.netmask)) {
      r.hint = std::make_pair(n.name, n.address);
      break;
    }
  }
  return r;
}

std::string unreachable_warning(std::string_view device_name, Ipv4 device, Ipv4 interface_ip,
                                const std::optional<std::pair<std::string, Ipv4>>& hint) {
  const std::string suffix =
      hint ? fmt::format(" Select the interface on that network ({} \u2014 {}).",
                         rt::escape_text(hint->first), hint->second.to_string())
           : std::string(" Select the network interface the Denon players are connected to.");
  return fmt::format(
      "StageLinQ: {} at {} is on a different network than the selected interface ({}), so it can't be "
      "connected.{}",
      rt::escape_text(device_name), device.to_string(), interface_ip.to_string(), suffix);
}

Ipv4 announce_broadcast(Ipv4 interface_ip) {
  const auto b = interface_ip.to_bytes();
  if (b[0] == 169 && b[1] == 254) return Ipv4({169, 254, 255, 255});
  return Ipv4::broadcast();
}

}  // namespace stagelinq
