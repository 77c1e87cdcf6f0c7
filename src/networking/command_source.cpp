/*
 * Tests a command's source from the cheapest check to the dearest and stops at the first match.
 * The source is reduced to plain IPv4 before anything else, because the sender and interface
 * comparisons work on IPv4 only.
 */
#include "networking/command_source.h"

#include <arpa/inet.h>

#include <algorithm>

#include "networking/discovery.h"

namespace networking {
namespace {

// Without this, an IPv4 peer reported in IPv4-mapped IPv6 form would fail is_v4() and miss those
// comparisons.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

}  // namespace

CommandSourceCheck::CommandSourceCheck(std::shared_ptr<qtn::QtnSender> sender,
                                       std::shared_ptr<const platform::InterfaceSource> interfaces)
    : sender_(std::move(sender)), interfaces_(std::move(interfaces)) {}

bool CommandSourceCheck::is_own_address(const asio::ip::address_v4& addr) {
  const auto now = std::chrono::steady_clock::now();
  if (!listed_at_ || now - *listed_at_ >= std::chrono::seconds(1)) {
    // Stamped before the listing, so a failed enumeration also waits a second before the next try;
    // until then the list is empty and matches nothing.
    listed_at_ = now;
    own_addresses_.clear();
    if (auto entries = interfaces_->enumerate()) {
      for (const auto& e : *entries) {
        if (e.ipv4) own_addresses_.push_back(*e.ipv4);
      }
    }
  }
  const auto bytes = addr.to_bytes();
  return std::any_of(own_addresses_.begin(), own_addresses_.end(),
                     [&](const platform::Ipv4& a) { return std::equal(a.begin(), a.end(), bytes.begin()); });
}

bool CommandSourceCheck::allowed(const asio::ip::address& source_in, const QtnDiscovery* discovery) {
  const asio::ip::address source = unmapped(source_in);
  if (source.is_loopback()) return true;

  // The address the sender sends to now: it follows a QTN address changed while running.
  if (sender_ && source.is_v4()) {
    if (auto sin = sender_->resolve_unicast()) {
      // sin_addr is in network byte order and to_uint() in host order, hence ntohl.
      if (ntohl(sin->sin_addr.s_addr) == source.to_v4().to_uint()) return true;
    }
  }
  if (sender_ && sender_->multicast_enabled() && discovery != nullptr &&
      discovery->is_current_client(source)) {
    return true;
  }
  return interfaces_ && source.is_v4() && is_own_address(source.to_v4());
}

}  // namespace networking
