#include "networking/interface_probe.h"

namespace networking {

bool interface_is_up(std::string_view address,
                     const std::expected<std::vector<platform::InterfaceEntry>, std::string>& entries) {
  // Not IPv4: either no IP address at all or IPv6, which the list cannot show.
  const auto v4 = platform::parse_ipv4(address);
  if (!v4) return true;
  if (!entries) return true;
  for (const auto& e : *entries) {
    if (e.running && e.ipv4 == *v4) return true;
  }
  return false;
}

bool interface_is_up(std::string_view address, const platform::InterfaceSource& source) {
  if (!platform::parse_ipv4(address)) return true;
  return interface_is_up(address, source.enumerate());
}

bool interface_is_up(std::string_view address) {
  return interface_is_up(address, *platform::system_interfaces());
}

unsigned interface_index(std::string_view address, const platform::InterfaceSource& source) {
  const auto v4 = platform::parse_ipv4(address);
  return v4 ? platform::index_of_address(*v4, source) : 0;
}

unsigned interface_index(std::string_view address) {
  return interface_index(address, *platform::system_interfaces());
}

}  // namespace networking
