// The QTN's egress: the multicast egress address, and whether the socket is
// tied to the bridge's interface.

#include <net/if.h>

#include "platform/route.h"
#include "qtn/sender.h"

namespace qtn {
namespace {

bool is_link_local(const Ipv4& a) { return a[0] == 169 && a[1] == 254; }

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
  const auto addrs = system_addresses();
  return addrs ? choose_egress(*addrs, qtn) : std::nullopt;
}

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

QtnEgress find_qtn_egress(Ipv4 bridge, Ipv4 qtn) {
  QtnEgress out;
  const auto addrs = system_addresses();
  if (!addrs) return out;
  const auto& interfaces = *platform::system_interfaces();
  // By index, not by address: two adapters can hold addresses on one subnet.
  const auto route = platform::route_interface(qtn);
  const unsigned bridge_index = platform::index_of_address(bridge, interfaces);
  if (route) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(*route, name) != nullptr) out.route_interface = name;
  }
  out.on_bridge_subnet = qtn_interface(*addrs, bridge, qtn, true).has_value();
  out.tied = qtn_interface(*addrs, bridge, qtn, route && bridge_index != 0 && *route == bridge_index);
  return out;
}

}  // namespace qtn
