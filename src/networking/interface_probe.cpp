/*
 * Answers questions about local network adapters from an address given as text. Each query parses
 * the text as IPv4 and consults the interface list just when that works; overloads without a
 * source pass the system interfaces on to those with one. The queries differ in what they say when
 * they cannot tell: interface_is_up answers true, while the lookups answer 0 or nothing.
 */
#include "networking/interface_probe.h"

namespace networking {

bool interface_is_up(std::string_view address,
                     const std::expected<std::vector<platform::InterfaceEntry>, std::string>& entries) {
  // Not IPv4: either no IP address at all or IPv6, which the list cannot show.
  const auto v4 = platform::parse_ipv4(address);
  if (!v4) return true;
  // A failed enumeration says nothing about the address, so it reads as up. A list that was read
  // but is empty goes on to the loop and gives false.
  if (!entries) return true;
  for (const auto& e : *entries) {
    // An entry without an IPv4 address holds an empty optional, which never equals a parsed
    // address, so it needs no check of its own.
    if (e.running && e.ipv4 == *v4) return true;
  }
  return false;
}

bool interface_is_up(std::string_view address, const platform::InterfaceSource& source) {
  // The called overload parses again; checking here first spares an enumeration whose result would
  // not matter.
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

std::optional<platform::Adapter> adapter_of(std::string_view address, const platform::InterfaceSource& source) {
  const auto v4 = platform::parse_ipv4(address);
  if (!v4) return std::nullopt;
  return platform::adapter_of_address(*v4, source);
}

std::optional<platform::Adapter> adapter_of(std::string_view address) {
  return adapter_of(address, *platform::system_interfaces());
}

std::optional<std::string> adapter_address(const platform::Adapter& adapter, std::string_view previous,
                                           const platform::InterfaceSource& source) {
  const auto v4 = platform::parse_ipv4(previous);
  // The previous address must parse even though the adapter is already known, because the lookup
  // takes it as an argument.
  if (!v4) return std::nullopt;
  const auto now = platform::address_of_adapter(adapter, *v4, source);
  if (!now) return std::nullopt;
  return platform::ipv4_text(*now);
}

std::optional<std::string> adapter_address(const platform::Adapter& adapter, std::string_view previous) {
  return adapter_address(adapter, previous, *platform::system_interfaces());
}

}  // namespace networking
