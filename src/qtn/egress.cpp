// IPv4 text helpers and the choice of the multicast egress address.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "qtn/sender.h"

namespace qtn {
namespace {

Ipv4 from_in_addr(const in_addr& a) {
  Ipv4 out{};
  std::memcpy(out.data(), &a.s_addr, 4);  // network order: first byte first
  return out;
}

bool is_link_local(const Ipv4& a) { return a[0] == 169 && a[1] == 254; }

}  // namespace

std::string ipv4_text(Ipv4 a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  // inet_pton takes exactly the dotted quad (no octal, no short forms).
  char buf[INET_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  return from_in_addr(a);
}

std::optional<Ipv4> choose_egress(std::span<const InterfaceAddress> addrs, Ipv4 qtn) {
  std::optional<Ipv4> same_24;
  std::optional<Ipv4> link_local;
  for (const auto& ia : addrs) {
    const Ipv4& a = ia.addr;
    if (a == Ipv4{} || a[0] == 127) continue;
    if (ia.netmask && *ia.netmask != Ipv4{}) {
      bool match = true;
      for (int i = 0; i < 4; ++i) match = match && ((a[i] ^ qtn[i]) & (*ia.netmask)[i]) == 0;
      if (match) return a;
    }
    if (!same_24 && a[0] == qtn[0] && a[1] == qtn[1] && a[2] == qtn[2]) same_24 = a;
    if (!link_local && is_link_local(qtn) && is_link_local(a)) link_local = a;
  }
  return same_24 ? same_24 : link_local;
}

std::optional<Ipv4> find_local_ipv4_in_subnet(Ipv4 qtn) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> addrs;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress ia;
    ia.addr = from_in_addr(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET)
      ia.netmask = from_in_addr(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr);
    addrs.push_back(ia);
  }
  freeifaddrs(list);
  return choose_egress(addrs, qtn);
}

}  // namespace qtn
