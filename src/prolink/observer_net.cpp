#include "prolink/observer_net.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "rt/log.h"

namespace prolink {

namespace {

spdlog::logger& plog() { return rt::module_log("prolink"); }

platform::Ipv4 to_bytes(const asio::ip::address_v4& a) { return a.to_bytes(); }

void stderr_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

std::optional<Mac> get_mac_for_ip(std::string_view ip, const platform::InterfaceSource& interfaces) {
  const auto addr = platform::parse_ipv4(ip);
  if (!addr) return std::nullopt;
  auto list = interfaces.enumerate();
  if (!list) return std::nullopt;
  std::string name;
  for (const auto& e : *list) {
    if (e.ipv4 && *e.ipv4 == *addr) {
      name = e.name;
      break;
    }
  }
  if (name.empty()) return std::nullopt;
  VB_DEBUG(plog(), "[PDL] Found interface '{}' for IP {}", name, ip);

  std::optional<Mac> local;
  list = interfaces.enumerate();
  if (!list) return std::nullopt;
  for (const auto& e : *list) {
    if (e.name != name || !e.hardware) continue;
    const auto& m = *e.hardware;
    if (platform::is_locally_administered(m)) {
      VB_DEBUG(plog(), "[PDL] Skipping locally-administered MAC {}", platform::hardware_text(m));
      if (!local) local = m;
    } else {
      VB_DEBUG(plog(), "[PDL] Found hardware MAC {} for {}", platform::hardware_text(m), name);
      return m;
    }
  }

  if (auto out = interfaces.config_command_output(name)) {
    if (auto m = platform::parse_config_ether(*out); m && !platform::is_locally_administered(*m)) return *m;
  }

  if (local) {
    VB_WARN(plog(), "[PDL] Only found locally-administered MAC for {}, CDJs may reject packets", name);
    return local;
  }
  return std::nullopt;
}

std::string broadcast_for(const asio::ip::address_v4& addr, const platform::InterfaceSource& interfaces) {
  const auto bytes = to_bytes(addr);
  if (auto list = interfaces.enumerate()) {
    for (const auto& e : *list) {
      if (!e.ipv4 || *e.ipv4 != bytes || !e.netmask || *e.netmask == platform::Ipv4{}) continue;
      platform::Ipv4 b{};
      for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(bytes[i] | ~(*e.netmask)[i]);
      return platform::ipv4_text(b);
    }
  }
  return fmt::format("{}.{}.255.255", bytes[0], bytes[1]);
}

std::optional<std::pair<asio::ip::address_v4, std::string>> get_current_ip_for_mac(
    const Mac& mac, const platform::InterfaceSource& interfaces) {
  auto list = interfaces.enumerate();
  if (!list) return std::nullopt;
  std::string name;
  bool found = false;
  for (const auto& e : *list) {
    if (e.hardware && *e.hardware == mac) {
      name = e.name;
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  list = interfaces.enumerate();
  if (!list) return std::nullopt;
  std::optional<platform::Ipv4> first, link_local;
  for (const auto& e : *list) {
    if (e.name != name || !e.ipv4 || (*e.ipv4)[0] == 127) continue;
    if (!first) first = *e.ipv4;
    if (!link_local && (*e.ipv4)[0] == 169 && (*e.ipv4)[1] == 254) link_local = *e.ipv4;
  }
  const auto pick = link_local ? link_local : first;
  if (!pick) return std::nullopt;
  return std::make_pair(asio::ip::address_v4(*pick), name);
}

std::expected<platform::UniqueFd, std::string> create_bound_udp_socket_ex(
    const asio::ip::address_v4& addr, std::uint16_t port, bool broadcast, bool bind_to_addr,
    const platform::InterfaceSource& interfaces) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd) return std::unexpected(platform::error_text(errno));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(platform::error_text(errno));
  }
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    stderr_line(fmt::format("[WARN] SO_REUSEPORT failed: {}", platform::error_text(errno)));
  }

  unsigned index = 0;
  if (auto list = interfaces.enumerate()) {
    const auto bytes = to_bytes(addr);
    for (const auto& e : *list) {
      if (!e.ipv4 || *e.ipv4 != bytes) continue;
      index = interfaces.index_of(e.name);
      if (index != 0) break;
    }
  }
  if (index != 0) {
    if (auto r = platform::bind_to_interface(fd.get(), index)) {
      stderr_line(fmt::format("[INFO] IP_BOUND_IF set to interface index {}", index));
    } else {
      stderr_line(fmt::format("[WARN] IP_BOUND_IF failed: {}", r.error()));
    }
  } else {
    stderr_line(fmt::format("[WARN] Could not find interface index for {}", addr.to_string()));
  }

  if (broadcast && ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return std::unexpected(platform::error_text(errno));
  }

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = bind_to_addr ? htonl(addr.to_uint()) : htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    return std::unexpected(platform::error_text(errno));
  }
  if (bind_to_addr) stderr_line(fmt::format("[INFO] Socket bound to {}:{}", addr.to_string(), port));

  if (auto r = platform::set_non_blocking(fd.get()); !r) return std::unexpected(r.error());
  return fd;
}

std::expected<SharedUdpSocket, std::string> register_socket(platform::UniqueFd fd,
                                                            const asio::any_io_executor& executor) {
  try {
    auto s = std::make_shared<UdpSocket>(executor);
    s->assign(asio::ip::udp::v4(), fd.get());
    fd.release();
    // Sends never wait for buffer space: a full buffer is a failed send.
    s->non_blocking(true);
    return s;
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

std::optional<platform::UniqueFd> Observer::create_send_socket(const asio::ip::address_v4& addr,
                                                               const platform::InterfaceSource& interfaces) {
  auto r = create_bound_udp_socket_ex(addr, kDiscoveryPort, true, true, interfaces);
  if (!r) {
    VB_WARN(plog(), "[PDL] Failed to create send socket for {}: {}", addr.to_string(), r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

SharedUdpSocket Observer::create_obs_socket(const std::function<void(const std::string&)>& on_log,
                                            const asio::ip::address_v4& addr,
                                            const asio::any_io_executor& executor,
                                            const platform::InterfaceSource& interfaces) {
  auto fd = create_bound_udp_socket_ex(addr, kQueryPort, false, true, interfaces);
  if (!fd) {
    VB_WARN(plog(), "Cannot bind obs port {} on {}: {}", kQueryPort, addr.to_string(), fd.error());
    return nullptr;
  }
  auto s = register_socket(std::move(*fd), executor);
  if (!s) {
    VB_WARN(plog(), "Cannot convert obs socket: {}", s.error());
    return nullptr;
  }
  const int ttl = 255;
  ::setsockopt((*s)->native_handle(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  if (on_log) on_log(fmt::format("Status-request socket bound to {}:{}", addr.to_string(), kQueryPort));
  return *s;
}

std::error_code send_datagram(UdpSocket& socket, std::span<const std::uint8_t> bytes,
                              const asio::ip::udp::endpoint& to) {
  std::error_code ec;
  socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  return ec;
}

struct TimedReceiver::Watch {
  Watch(SharedUdpSocket s, const asio::any_io_executor& ex) : socket(std::move(s)), timer(ex) {}
  SharedUdpSocket socket;
  asio::steady_timer timer;
  asio::steady_timer::time_point deadline{};
  bool receiving = false;
  bool armed = false;
  std::uint64_t arm_count = 0;  // tells a stale wait from the current one
};

TimedReceiver::TimedReceiver(SharedUdpSocket socket, const asio::any_io_executor& task_executor)
    : watch_(std::make_shared<Watch>(std::move(socket), task_executor)) {}

TimedReceiver::~TimedReceiver() {
  watch_->receiving = false;
  watch_->timer.cancel();
}

void TimedReceiver::arm(const std::shared_ptr<Watch>& w) {
  const std::uint64_t id = ++w->arm_count;
  w->armed = true;
  w->timer.expires_at(w->deadline);
  w->timer.async_wait([w, id](std::error_code ec) {
    if (id != w->arm_count) return;  // replaced by a later arming
    w->armed = false;
    if (ec || !w->receiving) return;
    if (asio::steady_timer::clock_type::now() >= w->deadline) {
      std::error_code ignored;
      w->socket->cancel(ignored);
      return;
    }
    arm(w);  // the receive now pending started later than this arming
  });
}

asio::awaitable<std::optional<std::size_t>> TimedReceiver::receive(std::span<std::uint8_t> buffer,
                                                                   asio::ip::udp::endpoint& from,
                                                                   std::chrono::milliseconds timeout) {
  const auto w = watch_;
  w->deadline = asio::steady_timer::clock_type::now() + timeout;
  w->receiving = true;
  if (!w->armed || w->timer.expiry() > w->deadline) arm(w);
  auto [ec, n] = co_await w->socket->async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
  w->receiving = false;
  if (ec) co_return std::nullopt;
  co_return n;
}

Ipv4Text ipv4_text(const asio::ip::address_v4& addr) {
  Ipv4Text t;
  const auto b = addr.to_bytes();
  char* p = t.data;
  for (std::size_t i = 0; i < 4; ++i) {
    p = std::to_chars(p, t.data + sizeof t.data, b[i]).ptr;
    if (i < 3) *p++ = '.';
  }
  t.size = static_cast<std::size_t>(p - t.data);
  return t;
}

}  // namespace prolink
