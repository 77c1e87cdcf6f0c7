#include "networking/interface_probe.h"

#include <gtest/gtest.h>

namespace networking {
namespace {

using Entries = std::expected<std::vector<platform::InterfaceEntry>, std::string>;

platform::InterfaceEntry entry(const char* name, const char* addr, bool running, bool loopback = false) {
  platform::InterfaceEntry e;
  e.name = name;
  e.ipv4 = platform::parse_ipv4(addr);
  e.netmask = platform::Ipv4{255, 255, 0, 0};
  e.up = true;
  e.running = running;
  e.loopback = loopback;
  return e;
}

platform::InterfaceEntry link_layer(const char* name, bool running) {
  platform::InterfaceEntry e;
  e.name = name;
  e.hardware = platform::HardwareAddress{2, 0, 0, 0, 0, 1};
  e.up = e.running = running;
  return e;
}

TEST(InterfaceIsUp, ProbeTable) {
  const Entries machine = std::vector{
      link_layer("en0", true),
      entry("lo0", "127.0.0.1", true, true),
      entry("en0", "169.254.10.2", true),
      entry("en1", "192.168.1.20", false),  // holds the address but is not running
      entry("en2", "10.0.0.5", true),
  };
  const struct {
    const char* address;
    Entries entries;
    bool up;
  } cases[] = {
      {"169.254.10.2", machine, true},
      {"10.0.0.5", machine, true},
      {"127.0.0.1", machine, true},      // loopback counts
      {"192.168.1.20", machine, false},  // running flag cleared
      {"169.254.10.3", machine, false},
      {"169.254.10.2", Entries{std::vector<platform::InterfaceEntry>{}}, false},
      {"169.254.10.2", std::unexpected("getifaddrs: no memory"), true},  // enumeration failed
      {"not an address", machine, true},
      {"", machine, true},
      {"169.254.10.2 ", machine, true},  // not an address either
      {"fe80::1", machine, true},        // IPv6: not judged from an IPv4-only list
      {"::1", Entries{std::vector<platform::InterfaceEntry>{}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(interface_is_up(c.address, c.entries), c.up) << c.address;
}

class CountingSource final : public platform::InterfaceSource {
 public:
  std::expected<std::vector<platform::InterfaceEntry>, std::string> enumerate() const override {
    ++calls;
    return std::vector{entry("eth0", "169.254.0.9", true)};
  }
  unsigned index_of(std::string_view) const override { return 0; }
  std::expected<std::string, std::string> config_command_output(std::string_view) const override {
    return std::unexpected("none");
  }
  mutable int calls = 0;
};

TEST(InterfaceIsUp, EnumeratesOnlyForAnIpv4Text) {
  CountingSource source;
  EXPECT_TRUE(interface_is_up("garbage", source));
  EXPECT_EQ(source.calls, 0);
  EXPECT_TRUE(interface_is_up("169.254.0.9", source));
  EXPECT_FALSE(interface_is_up("169.254.0.8", source));
  EXPECT_EQ(source.calls, 2);
}

// Names to indexes as the system numbers them: a replugged adapter keeps its
// name but gets the next index.
class IndexedSource final : public platform::InterfaceSource {
 public:
  std::expected<std::vector<platform::InterfaceEntry>, std::string> enumerate() const override {
    if (!list) return std::unexpected("getifaddrs: no memory");
    return *list;
  }
  unsigned index_of(std::string_view name) const override {
    if (name == "lo0") return 1;
    if (name == "en0") return en0_index;
    return 0;  // gone between the listing and the lookup
  }
  std::expected<std::string, std::string> config_command_output(std::string_view) const override {
    return std::unexpected("none");
  }
  std::optional<std::vector<platform::InterfaceEntry>> list;
  unsigned en0_index = 4;
};

TEST(InterfaceIndex, IndexOfTheInterfaceHoldingTheAddress) {
  IndexedSource source;
  source.list = std::vector{link_layer("en0", true), entry("lo0", "127.0.0.1", true, true),
                            entry("en0", "169.254.10.2", true), entry("en9", "10.0.0.5", true)};
  EXPECT_EQ(interface_index("169.254.10.2", source), 4u);
  EXPECT_EQ(interface_index("127.0.0.1", source), 1u);
  EXPECT_EQ(interface_index("10.0.0.5", source), 0u) << "no index for its name";
  EXPECT_EQ(interface_index("169.254.10.3", source), 0u);
  EXPECT_EQ(interface_index("fe80::1", source), 0u);
  EXPECT_EQ(interface_index("", source), 0u);
  source.en0_index = 11;  // unplugged and plugged back
  EXPECT_EQ(interface_index("169.254.10.2", source), 11u);
  source.list.reset();
  EXPECT_EQ(interface_index("169.254.10.2", source), 0u);
}

TEST(InterfaceIsUp, SystemProbeAgreesWithTheSystemList) {
  const auto list = platform::system_interfaces()->enumerate();
  ASSERT_TRUE(list.has_value()) << list.error();
  for (const auto& e : *list) {
    if (e.running && e.ipv4) {
      EXPECT_TRUE(interface_is_up(platform::ipv4_text(*e.ipv4))) << e.name;
    }
  }
  EXPECT_FALSE(interface_is_up("0.0.0.0"));
  EXPECT_EQ(interface_index("0.0.0.0"), 0u);
}

}  // namespace
}  // namespace networking
