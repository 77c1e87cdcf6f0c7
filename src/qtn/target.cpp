// SendTarget: "address:port" texts turned into socket addresses.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include "qtn/sender.h"

namespace qtn {
namespace {

class ResolveCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolve"; }
  std::string message(int ev) const override { return gai_strerror(ev); }
};

const std::error_category& resolve_category() {
  static const ResolveCategory cat;
  return cat;
}

constexpr auto kHostTtl = std::chrono::seconds(1);

}  // namespace

struct SendTarget::HostCache {
  std::string host;
  std::string port;
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
  std::expected<sockaddr_in, std::error_code> result = std::unexpected(std::error_code());

  std::expected<sockaddr_in, std::error_code> lookup() const {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc == EAI_SYSTEM) return std::unexpected(std::error_code(errno, std::system_category()));
    if (rc != 0) return std::unexpected(std::error_code(rc, resolve_category()));
    std::expected<sockaddr_in, std::error_code> out =
        std::unexpected(std::error_code(EAI_NONAME, resolve_category()));
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in sin{};
        std::memcpy(&sin, a->ai_addr, sizeof sin);
        out = sin;
        break;
      }
    }
    freeaddrinfo(res);
    return out;
  }
};

SendTarget::SendTarget(std::string text) : text_(std::move(text)) {
  const auto colon = text_.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string::npos) {
    parse_error_ = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  const std::string_view host(text_.data(), colon);
  const std::string_view port_text(text_.data() + colon + 1, text_.size() - colon - 1);
  const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || host.empty()) {
    parse_error_ = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  if (auto a = parse_ipv4(host)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    std::memcpy(&sin.sin_addr.s_addr, a->data(), 4);
    numeric_ = sin;
    return;
  }
  host_ = std::make_shared<HostCache>();
  host_->host = std::string(host);
  host_->port = std::string(port_text);
}

std::expected<sockaddr_in, std::error_code> SendTarget::resolve() const {
  if (numeric_) return *numeric_;
  if (!host_) return std::unexpected(parse_error_);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(host_->mutex);
    if (host_->at && now - *host_->at < kHostTtl) return host_->result;
  }
  // Look up outside the lock: a slow resolver must not hold up other senders.
  auto result = host_->lookup();
  std::lock_guard lock(host_->mutex);
  host_->at = now;
  host_->result = result;
  return result;
}

}  // namespace qtn
