/*
 * Lists the machine's IPv4 and hardware addresses, ties an IPv4 address to the interface that
 * carries it, and finds a current address for that interface later. Enumeration yields the
 * hardware address and the IPv4 addresses as separate entries, which the lookups join by interface
 * name. adapter_of_address produces the name and hardware address that address_of_adapter later
 * resolves, guided by the address used before. The lookups call enumerate() anew each time, so a
 * result describes only that moment. The remaining functions convert addresses to and from text
 * without touching the system.
 */
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#ifdef __APPLE__
#include <net/if_dl.h>
#else
#include <netpacket/packet.h>
#endif

#include "platform/process.h"
#include "platform/socket_options.h"

namespace platform {

namespace {

Ipv4 to_ipv4(const sockaddr* sa) {
  Ipv4 out{};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
  std::memcpy(out.data(), &sin->sin_addr.s_addr, 4);
  return out;
}

// Only six-byte link addresses fit HardwareAddress; another length or family gives nullopt, and
// enumerate() then drops the entry.
std::optional<HardwareAddress> link_address(const sockaddr* sa) {
#ifdef __APPLE__
  if (sa->sa_family != AF_LINK) return std::nullopt;
  const auto* sdl = reinterpret_cast<const sockaddr_dl*>(sa);
  if (sdl->sdl_alen != 6) return std::nullopt;
  HardwareAddress mac{};
  std::memcpy(mac.data(), LLADDR(sdl), 6);
  return mac;
#else
  if (sa->sa_family != AF_PACKET) return std::nullopt;
  const auto* sll = reinterpret_cast<const sockaddr_ll*>(sa);
  if (sll->sll_halen != 6) return std::nullopt;
  HardwareAddress mac{};
  std::memcpy(mac.data(), sll->sll_addr, 6);
  return mac;
#endif
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts one leading plus sign and any number of leading zeros, so "f", "0F" and "+00f" are all
// 15.
std::optional<std::uint8_t> hex_byte(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + d;
    // Checked after each digit, so value is at most 255 before the next multiplication and cannot
    // overflow however long the text is: "1ff" goes 1, 31, 511 and is refused.
    if (value > 0xff) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<HardwareAddress> parse_ether_word(std::string_view word) {
  HardwareAddress mac{};
  std::size_t n = 0;
  while (true) {
    const auto colon = word.find(':');
    const auto part = word.substr(0, colon);
    // A seventh part must be refused before the store below, which would write past the end of
    // mac.
    if (n == 6) return std::nullopt;
    auto b = hex_byte(part);
    if (!b) return std::nullopt;
    mac[n++] = *b;
    if (colon == std::string_view::npos) break;
    word.remove_prefix(colon + 1);
  }
  if (n != 6) return std::nullopt;
  return mac;
}

}  // namespace

// One entry per address, not per interface: a card with a hardware address and two IPv4 addresses
// appears three times under one name. Other families, such as IPv6, are left out.
std::expected<std::vector<InterfaceEntry>, std::string> SystemInterfaces::enumerate() const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(error_text(errno));
  std::vector<InterfaceEntry> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs reports an interface without an address with a null ifa_addr, which the family
    // checks below would dereference.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    InterfaceEntry e;
    e.name = it->ifa_name;
    e.up = (it->ifa_flags & IFF_UP) != 0;
    e.running = (it->ifa_flags & IFF_RUNNING) != 0;
    e.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      e.ipv4 = to_ipv4(it->ifa_addr);
      if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET)
        e.netmask = to_ipv4(it->ifa_netmask);
      // The flag decides what the pointer means: the broadcast address shares its field with the
      // peer address of a point-to-point link.
      if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr &&
          it->ifa_broadaddr->sa_family == AF_INET) {
        e.broadcast = to_ipv4(it->ifa_broadaddr);
      }
    } else if (auto mac = link_address(it->ifa_addr)) {
      e.hardware = *mac;
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  freeifaddrs(list);
  return out;
}

unsigned SystemInterfaces::index_of(std::string_view name) const {
  return if_nametoindex(std::string(name).c_str());
}

std::expected<std::string, std::string> SystemInterfaces::config_command_output(std::string_view name) const {
  auto r = run_capture({program_, std::string(name)});
  if (!r) return std::unexpected(r.error());
  return std::move(r->stdout_text);
}

// Returns 0 both when the list cannot be read and when nothing carries the address. An interface
// that vanishes between the listing and the name lookup also gives 0, so the search goes on to
// another entry with the same address.
unsigned index_of_address(const Ipv4& addr, const InterfaceSource& interfaces) {
  const auto list = interfaces.enumerate();
  if (!list) return 0;
  for (const auto& e : *list) {
    if (!e.ipv4 || *e.ipv4 != addr) continue;
    if (const unsigned index = interfaces.index_of(e.name); index != 0) return index;
  }
  return 0;
}

namespace {

// Needed because an entry with an IPv4 address has no hardware address of its own; the link entry
// of the same name holds it.
std::optional<HardwareAddress> hardware_of(const std::vector<InterfaceEntry>& list, const std::string& name) {
  for (const auto& e : list)
    if (e.name == name && e.hardware) return e.hardware;
  return std::nullopt;
}

bool is_loopback_address(const Ipv4& a) { return a[0] == 127; }
bool is_link_local(const Ipv4& a) { return a[0] == 169 && a[1] == 254; }

bool same_network(const Ipv4& a, const Ipv4& b, const Ipv4& mask) {
  for (std::size_t i = 0; i < 4; ++i)
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  return true;
}

}  // namespace

std::optional<Adapter> adapter_of_address(const Ipv4& addr, const InterfaceSource& interfaces) {
  const auto list = interfaces.enumerate();
  if (!list) return std::nullopt;
  for (const auto& e : *list) {
    if (e.ipv4 && *e.ipv4 == addr) return Adapter{e.name, hardware_of(*list, e.name)};
  }
  return std::nullopt;
}

std::optional<Ipv4> address_of_adapter(const Adapter& adapter, const Ipv4& previous,
                                       const InterfaceSource& interfaces) {
  const auto list = interfaces.enumerate();
  if (!list) return std::nullopt;
  // Another interface that took the name (another adapter in the same port) is not this one.
  if (hardware_of(*list, adapter.name) != adapter.hardware) return std::nullopt;
  std::optional<Ipv4> first, near, link_local;
  for (const auto& e : *list) {
    if (e.name != adapter.name || !e.running || !e.ipv4 || is_loopback_address(*e.ipv4)) continue;
    if (*e.ipv4 == previous) return previous;
    if (!first) first = e.ipv4;
    if (!near && e.netmask && same_network(*e.ipv4, previous, *e.netmask)) near = e.ipv4;
    if (!link_local && is_link_local(*e.ipv4)) link_local = e.ipv4;
  }
  if (near) return near;
  if (link_local) return link_local;
  return first;
}

// Built on the first call and shared afterwards; the language makes that initialisation safe when
// several threads arrive together.
std::shared_ptr<const InterfaceSource> system_interfaces() {
  static const auto source = std::make_shared<const SystemInterfaces>();
  return source;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out{};
  std::size_t n = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (n < 4) {
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    const char* start = p;
    unsigned v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    // The length limit refuses "0001", whose value alone would pass. Shorter leading zeros are
    // read as decimal, so "010" is 10.
    if (ec != std::errc{} || v > 255 || next - start > 3) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>(v);
    p = next;
    if (n < 4) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return out;
}

std::string ipv4_text(const Ipv4& a) {
  char buf[16];
  auto* p = buf;
  for (std::size_t i = 0; i < 4; ++i) {
    p = std::to_chars(p, buf + sizeof buf, a[i]).ptr;
    if (i < 3) *p++ = '.';
  }
  return std::string(buf, p);
}

std::string hardware_text(const HardwareAddress& mac) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < 6; ++i) {
    if (i) out.push_back(':');
    out.push_back(digits[mac[i] >> 4]);
    out.push_back(digits[mac[i] & 0xf]);
  }
  return out;
}

// Takes the first "ether" line whose address parses; a malformed one does not end the search. From
// "  ether 0a:1b:2c:3d:4e:5f  extra" it reads the six bytes and ignores what follows the address.
std::optional<HardwareAddress> parse_config_ether(std::string_view output) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.starts_with("ether ")) continue;
    std::string_view rest = trim(line.substr(6));
    const auto sp = rest.find_first_of(" \t\f\v");
    if (auto mac = parse_ether_word(rest.substr(0, sp))) return mac;
  }
  return std::nullopt;
}

}  // namespace platform
