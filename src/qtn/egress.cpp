// The QTN's egress: the multicast egress address, and whether the socket is
// tied to the bridge's interface.

#include <net/if.h>

#include <algorithm>

#include "platform/route.h"
#include "qtn/sender.h"

namespace qtn {
namespace {

bool is_link_local(const Ipv4& a) { return a[0] == 169 && a[1] == 254; }

// Null means the adapters could not be listed, which differs from an empty list; entries without
// an IPv4 address are dropped.
std::optional<std::vector<InterfaceAddress>> system_addresses() {
  const auto entries = platform::system_interfaces()->enumerate();
  if (!entries) return std::nullopt;
  std::vector<InterfaceAddress> addrs;
  for (const auto& e : *entries) {
    if (e.ipv4) addrs.push_back(InterfaceAddress{*e.ipv4, e.netmask});
  }
  return addrs;
}

}  // namespace
// A netmask match wins at once. The two weaker guesses, the same first three octets and then
// link-local on both sides, are only remembered, so a netmask match later in the list still beats
// them. Within each guess the first address listed is kept.
std::optional<Ipv4> choose_egress(std::span<const InterfaceAddress> addrs, Ipv4 qtn) {
  std::optional<Ipv4> same_24;
  std::optional<Ipv4> link_local;
  for (const auto& ia : addrs) {
    const Ipv4& a = ia.addr;
    if (a == Ipv4{} || a[0] == 127) continue;
    // A zero mask would match every address, so it counts as no mask and leaves the address to the
    // guesses below.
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
  const auto addrs = system_addresses();
  return addrs ? choose_egress(*addrs, qtn) : std::nullopt;
}

// The result is either the bridge address itself or null. It takes both a netmask that covers the
// QTN and the caller's word that the route leaves by the bridge's adapter.
std::optional<Ipv4> qtn_interface(std::span<const InterfaceAddress> addrs, Ipv4 bridge, Ipv4 qtn,
                                  bool routed_by_bridge) {
  if (bridge[0] == 127 || qtn[0] == 127) return std::nullopt;
  bool on_subnet = false;
  for (const auto& ia : addrs) {
    if (ia.addr == qtn) return std::nullopt;  // this machine
    if (ia.addr != bridge || !ia.netmask || *ia.netmask == Ipv4{}) continue;
    bool match = true;
    for (int i = 0; i < 4; ++i) match = match && ((bridge[i] ^ qtn[i]) & (*ia.netmask)[i]) == 0;
    on_subnet = on_subnet || match;
  }
  return on_subnet && routed_by_bridge ? std::optional<Ipv4>(bridge) : std::nullopt;
}

std::vector<QtnLink> qtn_links(const std::vector<platform::InterfaceEntry>& entries, Ipv4 qtn,
                               const std::function<unsigned(const std::string&)>& index_of) {
  std::vector<QtnLink> links;
  if (qtn[0] == 127) return links;
  // A pass of its own over every entry, including loopback and stopped ones that the next loop
  // skips.
  for (const auto& e : entries) {
    if (e.ipv4 == qtn) return {};  // this machine
  }
  for (const auto& e : entries) {
    if (!e.ipv4 || !e.netmask || *e.netmask == Ipv4{} || e.loopback || !e.running || (*e.ipv4)[0] == 127)
      continue;
    bool match = true, broadcast = true;
    for (int i = 0; i < 4; ++i) {
      match = match && (((*e.ipv4)[i] ^ qtn[i]) & (*e.netmask)[i]) == 0;
      broadcast = broadcast && (qtn[i] | (*e.netmask)[i]) == 0xFF;
    }
    if (!match) continue;
    // The subnet's broadcast address answers on no link: it goes as the system sends it.
    if (broadcast) return {};
    const unsigned index = index_of(e.name);
    // An adapter with two addresses on the subnet gives one link, holding the address listed
    // first.
    if (index == 0 ||
        std::any_of(links.begin(), links.end(), [&](const QtnLink& l) { return l.index == index; }))
      continue;
    if (links.size() == kMaxQtnLinks) break;
    links.push_back({index, e.name, *e.ipv4});
  }
  return links;
}

// The result is a mask with one bit set, the position in links, not an interface index. With link
// indexes 3, 5, 7 and answers from 5 and 7, a bridge_index of 7 gives 4; one that matches no link
// gives 2, the first that answered.
std::optional<std::uint32_t> choose_link(std::span<const QtnLink> links, std::span<const unsigned> answered,
                                         unsigned bridge_index) {
  std::optional<std::uint32_t> first;
  for (std::size_t i = 0; i < links.size() && i < kMaxQtnLinks; ++i) {
    if (std::find(answered.begin(), answered.end(), links[i].index) == answered.end()) continue;
    const std::uint32_t bit = std::uint32_t{1} << i;
    if (links[i].index == bridge_index) return bit;
    if (!first) first = bit;
  }
  return first;
}

QtnEgress find_qtn_egress(Ipv4 bridge, Ipv4 qtn) {
  QtnEgress out;
  const auto addrs = system_addresses();
  if (!addrs) return out;
  const auto& interfaces = *platform::system_interfaces();
  // By index, not by address: two adapters can hold addresses on one subnet.
  const auto route = platform::route_to(qtn);
  const unsigned bridge_index = platform::index_of_address(bridge, interfaces);
  out.bridge_index = bridge_index;
  if (route) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(route->index, name) != nullptr) out.route_interface = name;
  }
  // Passing true leaves the route out of it, so this tells only whether the subnet matches.
  out.on_bridge_subnet = qtn_interface(*addrs, bridge, qtn, true).has_value();
  // Reached on a link of its own: when more than one adapter holds that subnet, the route's
  // choice among them is the table's order, not where the QTN is.
  if (route && !route->via_gateway) {
    if (const auto entries = interfaces.enumerate()) {
      auto links =
          qtn_links(*entries, qtn, [&](const std::string& name) { return interfaces.index_of(name); });
      // Counted before the move on the next line, after which the local list must not be relied
      // on.
      const bool several = links.size() >= 2;
      out.links = std::move(links);
      // Leaves tied as it was constructed: with several candidate links the route does not decide.
      if (several) return out;
    }
  }
  // The check against 0 keeps an adapter that was not found from matching a route.
  out.tied = qtn_interface(*addrs, bridge, qtn, route && bridge_index != 0 && route->index == bridge_index);
  return out;
}

}  // namespace qtn
