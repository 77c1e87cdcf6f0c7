// SendTarget: "address:port" texts turned into socket addresses.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "qtn/sender.h"
#include "rt/thread_name.h"

namespace qtn {
namespace {

class ResolveCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolve"; }
  std::string message(int ev) const override { return gai_strerror(ev); }
};

// Never destroyed: a lookup thread may still finish while the process exits.
const std::error_category& resolve_category() {
  static const ResolveCategory* cat = new ResolveCategory;
  return *cat;
}

constexpr auto kHostTtl = std::chrono::seconds(1);
// How long the first resolve() of a target waits for the first lookup.
constexpr auto kFirstLookupWait = std::chrono::milliseconds(250);

SendTarget::Resolved system_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc == EAI_SYSTEM) return std::unexpected(std::error_code(errno, std::system_category()));
  if (rc != 0) return std::unexpected(std::error_code(rc, resolve_category()));
  SendTarget::Resolved out = std::unexpected(std::error_code(EAI_NONAME, resolve_category()));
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

}  // namespace

// The last lookup of a host name and the one running, shared with the lookup
// thread so that a sender released mid-lookup does not leave it dangling.
struct SendTarget::HostCache {
  std::string host;
  std::string port;
  HostLookup lookup;
  std::mutex mutex;
  std::condition_variable done;
  bool in_flight = false;
  bool waited = false;  // the one bounded wait for the first answer is used up
  std::optional<Resolved> result;
  std::chrono::steady_clock::time_point completed_at;

  // Runs one lookup and publishes it. Called without the lock held.
  static void run(const std::shared_ptr<HostCache>& self) {
    Resolved r = std::unexpected(std::error_code(EAI_FAIL, resolve_category()));
    try {
      r = self->lookup(self->host, self->port);
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(self->mutex);
      self->result = r;
      // Counted from the end: a resolver that takes seconds to fail must not
      // make every following send start another lookup.
      self->completed_at = std::chrono::steady_clock::now();
      self->in_flight = false;
    }
    self->done.notify_all();
  }
};

SendTarget::SendTarget(std::string text, HostLookup lookup) : text_(std::move(text)) {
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
  if (auto a = platform::parse_ipv4(host)) {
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
  host_->lookup = lookup ? std::move(lookup) : HostLookup(system_lookup);
}

SendTarget::Resolved SendTarget::resolve() const {
  if (numeric_) return *numeric_;
  if (!host_) return std::unexpected(parse_error_);
  std::unique_lock lock(host_->mutex);
  const auto now = std::chrono::steady_clock::now();
  if (host_->result && now - host_->completed_at < kHostTtl) return *host_->result;
  if (!host_->in_flight) {
    host_->in_flight = true;
    try {
      std::thread([cache = host_] {
        rt::name_this_thread("vb-qtn-resolve");
        HostCache::run(cache);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: look up here rather than never again.
      lock.unlock();
      HostCache::run(host_);
      lock.lock();
    }
  }
  // A stale answer beats waiting on the resolver on the send path.
  if (host_->result) return *host_->result;
  // Only the first caller waits: later sends fail at once until the answer is in.
  if (!host_->waited) {
    host_->waited = true;
    host_->done.wait_for(lock, kFirstLookupWait, [&] { return host_->result.has_value(); });
    if (host_->result) return *host_->result;
  }
  return std::unexpected(std::error_code(EAI_AGAIN, resolve_category()));
}

}  // namespace qtn
