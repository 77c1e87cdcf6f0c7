#pragma once
// Network interface enumeration behind an interface that tests can replace.
//
// One entry per address, as getifaddrs reports them: an interface with an IPv4
// address and a link-layer address yields two entries with the same name. The
// observer's lookups (hardware address, broadcast address, current address of
// a hardware address, interface index) work on these lists only, so they are
// testable with a fake list.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Ipv4 = std::array<std::uint8_t, 4>;
using HardwareAddress = std::array<std::uint8_t, 6>;

struct InterfaceEntry {
  std::string name;
  std::optional<Ipv4> ipv4;                 // AF_INET entries
  std::optional<Ipv4> netmask;              // AF_INET entries that report one
  std::optional<Ipv4> broadcast{};          // AF_INET entries of broadcast-capable interfaces
  std::optional<HardwareAddress> hardware{};  // link-layer entries with a 6-byte address
  bool up = false;
  bool running = false;
  bool loopback = false;
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // Every address of every interface; an error text when the system call fails.
  virtual std::expected<std::vector<InterfaceEntry>, std::string> enumerate() const = 0;
  // Interface index of a name; 0 when there is no such interface.
  virtual unsigned index_of(std::string_view name) const = 0;
  // Standard output of the interface configuration command for one interface,
  // or an error text when it cannot be run.
  virtual std::expected<std::string, std::string> config_command_output(std::string_view name) const = 0;
};

// The machine's interfaces (getifaddrs, if_nametoindex). `config_program` is
// the interface configuration command, looked up on PATH; it is run with the
// interface name as its only argument, never through a shell.
class SystemInterfaces final : public InterfaceSource {
 public:
  explicit SystemInterfaces(std::string config_program = "ifconfig") : program_(std::move(config_program)) {}
  std::expected<std::vector<InterfaceEntry>, std::string> enumerate() const override;
  unsigned index_of(std::string_view name) const override;
  std::expected<std::string, std::string> config_command_output(std::string_view name) const override;

 private:
  std::string program_;
};

// A shared SystemInterfaces with the default command.
std::shared_ptr<const InterfaceSource> system_interfaces();

// The index of the first interface that holds `addr` and has an index; 0 when
// none does or the list cannot be read. An adapter that is unplugged and
// plugged back keeps its name and address but gets a new index.
unsigned index_of_address(const Ipv4& addr, const InterfaceSource& interfaces);

// An adapter as the user chose it: its interface name and its hardware
// address (none for an interface that has no 6-byte one). The address it
// holds may change under it (a renewed lease, a new link-local address);
// the adapter stays the same one.
struct Adapter {
  std::string name;
  std::optional<HardwareAddress> hardware;
  bool operator==(const Adapter&) const = default;
};

// The adapter that holds `addr`; nothing when none does or the list cannot be read.
std::optional<Adapter> adapter_of_address(const Ipv4& addr, const InterfaceSource& interfaces);

// The IPv4 address the adapter holds while it is running; nothing when it is
// gone, not running, holds none, or the list cannot be read. `previous`, the
// address the bridge was on, wins while the adapter still holds it; then an
// address in its network (by the new address's netmask), then a link-local
// one, then the first. Loopback addresses (127/8) are left out.
std::optional<Ipv4> address_of_adapter(const Adapter& adapter, const Ipv4& previous,
                                       const InterfaceSource& interfaces);

// Dotted-decimal IPv4 text to bytes (strict: four decimal octets 0..255).
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string ipv4_text(const Ipv4& a);
// Network byte order as a 32-bit number (10.0.0.2 < 10.0.1.1).
constexpr std::uint32_t ipv4_number(const Ipv4& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

// Bit 0x02 of the first byte: the address was assigned locally, not by the maker.
constexpr bool is_locally_administered(const HardwareAddress& mac) { return (mac[0] & 0x02) != 0; }
// "aa:bb:cc:dd:ee:ff", lowercase.
std::string hardware_text(const HardwareAddress& mac);

// The hardware address of the first line of interface-configuration output that
// reads "ether <address>" with six ':'-separated hexadecimal parts (each
// optionally preceded by '+', value at most 0xff). Lines end at '\n'; one
// trailing '\r' is dropped and surrounding white space trimmed.
std::optional<HardwareAddress> parse_config_ether(std::string_view output);

}  // namespace platform
