/*
 * Tests how an IPv4 address is tied to a network interface: whether a running interface holds it,
 * which index that interface has, and which address an adapter holds after a change. Fake sources
 * and hand-made lists stand for the system, except in the last test, which asks the real one. One
 * interface can appear as several entries under one name, a link-layer one with the hardware
 * address and others with an IPv4 address, so following an adapter means joining them by name. On
 * a failed enumeration interface_is_up says yes, while the index is 0 and adapter_of finds
 * nothing.
 */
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

// Has no IPv4 address; it is matched to the address entries by its name.
platform::InterfaceEntry link_layer(const char* name, bool running) {
  platform::InterfaceEntry e;
  e.name = name;
  e.hardware = platform::HardwareAddress{2, 0, 0, 0, 0, 1};
  e.up = e.running = running;
  return e;
}

// The answer is no only if the list could be read, the text is an IPv4 address and no running
// entry holds it. A failed enumeration or a text that cannot be judged gives yes, so missing
// knowledge does not count as a lost interface.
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
  // Mutable because enumerate() is const and still has to count.
  mutable int calls = 0;
};

TEST(InterfaceIsUp, EnumeratesOnlyForAnIpv4Text) {
  CountingSource source;
  EXPECT_TRUE(interface_is_up("garbage", source));
  EXPECT_EQ(source.calls, 0);
  EXPECT_TRUE(interface_is_up("169.254.0.9", source));
  EXPECT_FALSE(interface_is_up("169.254.0.8", source));
  // One enumeration for each of the two addresses and none for "garbage": the list is read anew
  // for a query, not kept from the one before.
  EXPECT_EQ(source.calls, 2);
}

// Names to indexes as the system numbers them: a replugged adapter keeps its
// name but gets the next index.
class IndexedSource final : public platform::InterfaceSource {
 public:
  std::expected<std::vector<platform::InterfaceEntry>, std::string> enumerate() const override {
    // An unset list plays a failed enumeration, which is not the same as an empty list.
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
  // The list is unchanged, so the new answer, 11 instead of 4, has to come from asking for the
  // index again.
  source.en0_index = 11;  // unplugged and plugged back
  EXPECT_EQ(interface_index("169.254.10.2", source), 11u);
  source.list.reset();
  EXPECT_EQ(interface_index("169.254.10.2", source), 0u);
}

// The adapter is its name and hardware address: the address it holds now,
// whichever the bridge was on, and nothing once another adapter took the name.
TEST(AdapterAddress, TheAdapterIsFollowedByNameAndHardwareAddress) {
  const platform::HardwareAddress other_mac{2, 0, 0, 0, 0, 9};
  const auto with_mask = [](platform::InterfaceEntry e, platform::Ipv4 mask) {
    e.netmask = mask;
    return e;
  };
  // Same name, other hardware address: a match by name alone must not be enough.
  auto other_card = link_layer("en0", true);
  other_card.hardware = other_mac;
  const struct {
    const char* what;
    std::vector<platform::InterfaceEntry> list;
    const char* previous;
    std::optional<std::string> now;
  } cases[] = {
      {"still holds it", {link_layer("en0", true), entry("en0", "169.254.77.1", true)}, "169.254.77.1",
       "169.254.77.1"},
      {"renewed", {link_layer("en0", true), entry("en0", "169.254.77.2", true)}, "169.254.77.1", "169.254.77.2"},
      {"keeps the previous beside another",
       {link_layer("en0", true), entry("en0", "169.254.9.9", true), entry("en0", "10.1.1.5", true)}, "10.1.1.5",
       "10.1.1.5"},
      {"its network before link-local",
       {link_layer("en0", true), entry("en0", "169.254.9.9", true),
        with_mask(entry("en0", "10.1.1.6", true), {255, 255, 255, 0})},
       "10.1.1.5", "10.1.1.6"},
      {"link-local before the first",
       {link_layer("en0", true), with_mask(entry("en0", "192.168.7.2", true), {255, 255, 255, 0}),
        entry("en0", "169.254.9.9", true)},
       "10.1.1.5", "169.254.9.9"},
      {"no address yet", {link_layer("en0", true)}, "169.254.77.1", std::nullopt},
      {"not running", {link_layer("en0", false), entry("en0", "169.254.77.2", false)}, "169.254.77.1",
       std::nullopt},
      {"another card under the name", {other_card, entry("en0", "169.254.77.2", true)}, "169.254.77.1",
       std::nullopt},
      {"gone", {entry("en9", "169.254.77.2", true)}, "169.254.77.1", std::nullopt},
      {"loopback addresses left out", {link_layer("en0", true), entry("en0", "127.0.0.2", true)}, "169.254.77.1",
       std::nullopt},
  };
  const platform::Adapter en0{"en0", platform::HardwareAddress{2, 0, 0, 0, 0, 1}};
  for (const auto& c : cases) {
    IndexedSource source;
    source.list = c.list;
    EXPECT_EQ(adapter_address(en0, c.previous, source), c.now) << c.what;
  }

  IndexedSource source;
  source.list = std::vector{link_layer("en0", true), entry("lo0", "127.0.0.1", true, true),
                            entry("en0", "169.254.10.2", true)};
  EXPECT_EQ(adapter_of("169.254.10.2", source), en0);
  // lo0 has no link-layer entry in this list, so its adapter has a name and no hardware address.
  EXPECT_EQ(adapter_of("127.0.0.1", source), (platform::Adapter{"lo0", std::nullopt}));
  EXPECT_EQ(adapter_of("169.254.10.3", source), std::nullopt);
  EXPECT_EQ(adapter_of("not an address", source), std::nullopt);
  source.list.reset();
  EXPECT_EQ(adapter_of("169.254.10.2", source), std::nullopt);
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
