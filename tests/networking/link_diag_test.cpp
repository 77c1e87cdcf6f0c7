/*
 * Tests the search for why a player is visible on the network but sends no status. local_adapters
 * turns the system's interface list into adapters, diagnose compares the player's and the bound
 * address with their ranges, and the Reason it returns can be read as a short key, a message for
 * the user or a debug text. These steps are tested apart from each other with fixed adapters, and
 * the last test runs local_adapters on the real machine. Several tables share the adapter
 * constants, so changing one can shift the expected result of many rows.
 */
#include "networking/link_diag.h"

#include <gtest/gtest.h>

namespace link_diag {
namespace {

// Dereferences without a check, so text must be a valid IPv4 address; a typing error in a literal
// is undefined behaviour, not a failed test.
Ipv4 ip(const char* text) { return *platform::parse_ipv4(text); }
Adapter adapter(const char* name, const char* addr, const char* mask) {
  return Adapter{name, ip(addr), ip(mask)};
}

// Hands out the list or the error it was built with, so a test can also play a failed enumeration.
class FakeInterfaces final : public platform::InterfaceSource {
 public:
  explicit FakeInterfaces(std::expected<std::vector<platform::InterfaceEntry>, std::string> list)
      : list_(std::move(list)) {}
  std::expected<std::vector<platform::InterfaceEntry>, std::string> enumerate() const override {
    return list_;
  }
  unsigned index_of(std::string_view) const override { return 0; }
  std::expected<std::string, std::string> config_command_output(std::string_view) const override {
    return std::unexpected("none");
  }

 private:
  std::expected<std::vector<platform::InterfaceEntry>, std::string> list_;
};

// std::nullopt leaves the address or netmask unset, for a link-layer entry or one without a mask.
// up is set each time, so running alone tells a live interface from a dead one.
platform::InterfaceEntry entry(const char* name, std::optional<const char*> addr,
                               std::optional<const char*> mask, bool running) {
  platform::InterfaceEntry e;
  e.name = name;
  if (addr) e.ipv4 = ip(*addr);
  if (mask) e.netmask = ip(*mask);
  e.up = true;
  e.running = running;
  return e;
}

TEST(LinkDiagAdapters, KeepsRunningNonLoopbackIpv4EntriesInOrder) {
  auto link_layer = entry("en0", std::nullopt, std::nullopt, true);
  link_layer.hardware = platform::HardwareAddress{2, 0, 0, 0, 0, 1};
  auto lo = entry("lo0", "127.0.0.1", "255.0.0.0", true);
  lo.loopback = true;
  const FakeInterfaces source(std::vector{
      link_layer, entry("en0", "169.254.10.2", "255.255.0.0", true), lo,
      entry("en5", "127.10.0.1", "255.255.255.0", true),     // 127.x on a normal interface
      entry("en1", "192.168.1.20", "255.255.255.0", false),  // up but not running
      entry("utun3", "10.8.0.2", std::nullopt, true),        // no netmask
      entry("en0", "10.0.0.5", "255.0.0.0", true),           // second address of en0
      entry("lo0", "128.0.0.1", "255.255.255.255", true),    // only 127.x is left out
  });
  EXPECT_EQ(local_adapters(source), (std::vector<Adapter>{
                                        adapter("en0", "169.254.10.2", "255.255.0.0"),
                                        adapter("utun3", "10.8.0.2", "255.255.255.255"),
                                        adapter("en0", "10.0.0.5", "255.0.0.0"),
                                        adapter("lo0", "128.0.0.1", "255.255.255.255"),
                                    }));
  // A failed enumeration ends as an empty list, not as an error; diagnose answers such a list with
  // BoundAdapterMissing.
  EXPECT_TRUE(local_adapters(FakeInterfaces(std::unexpected("getifaddrs failed"))).empty());
}

TEST(LinkDiagAdapters, RangeArithmetic) {
  const auto a = adapter("en0", "169.254.3.7", "255.255.0.0");
  EXPECT_EQ(network_text(a), "169.254.0.0/16");
  EXPECT_TRUE(on_range(a, ip("169.254.200.1")));
  EXPECT_FALSE(on_range(a, ip("169.253.3.7")));
  // A non-contiguous mask counts its one bits and masks bit by bit.
  const auto odd = adapter("x", "10.1.2.3", "255.0.255.0");
  EXPECT_EQ(network_text(odd), "10.0.2.0/16");
  EXPECT_TRUE(on_range(odd, ip("10.99.2.42")));
  EXPECT_FALSE(on_range(odd, ip("10.1.3.3")));
  EXPECT_TRUE(on_range(adapter("any", "1.2.3.4", "0.0.0.0"), ip("200.1.1.1")));
  EXPECT_EQ(network_text(adapter("any", "1.2.3.4", "0.0.0.0")), "0.0.0.0/0");
}

struct DiagnoseCase {
  const char* what;
  std::vector<Adapter> adapters;
  const char* player;
  const char* bound;
  Reason expected;
};

const Adapter kEn0 = adapter("en0", "169.254.10.2", "255.255.0.0");
const Adapter kEn1 = adapter("en1", "192.168.1.20", "255.255.255.0");
const Adapter kEn2 = adapter("en2", "192.168.1.30", "255.255.0.0");
const Adapter kWide = adapter("bridge0", "10.0.0.1", "0.0.0.0");

class Diagnose : public ::testing::TestWithParam<DiagnoseCase> {};

TEST_P(Diagnose, FindsTheReason) {
  const auto& c = GetParam();
  EXPECT_EQ(diagnose(ip(c.player), ip(c.bound), c.adapters), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Diagnose,
    ::testing::Values(
        DiagnoseCase{
            "empty list", {}, "169.254.1.1", "169.254.10.2", BoundAdapterMissing{ip("169.254.10.2")}},
        DiagnoseCase{"bound address held by no adapter",
                     {kEn0, kEn1},
                     "169.254.1.1",
                     "0.0.0.0",
                     BoundAdapterMissing{}},
        DiagnoseCase{"player on the bound range only",
                     {kEn0, kEn1},
                     "169.254.1.1",
                     "169.254.10.2",
                     SilentOnSubnet{kEn0}},
        DiagnoseCase{"player on another adapter's range",
                     {kEn0, kEn1},
                     "192.168.1.99",
                     "169.254.10.2",
                     WrongInterface{kEn0, kEn1}},
        DiagnoseCase{"first other in list order is the right one",
                     {kEn0, kEn2, kEn1},
                     "192.168.1.99",
                     "169.254.10.2",
                     WrongInterface{kEn0, kEn2}},
        DiagnoseCase{"player on no range", {kEn0, kEn1}, "10.1.1.1", "169.254.10.2", OffSubnet{kEn0}},
        DiagnoseCase{"player on the bound range and others",
                     {kEn1, kEn0, kEn2},
                     "192.168.1.99",
                     "192.168.1.20",
                     AmbiguousRange{kEn1, {kEn2}}},
        DiagnoseCase{"the bound address on two interfaces: first is bound, neither is another",
                     {adapter("en3", "192.168.1.20", "255.255.0.0"), kEn1},
                     "192.168.7.7",
                     "192.168.1.20",
                     SilentOnSubnet{adapter("en3", "192.168.1.20", "255.255.0.0")}},
        DiagnoseCase{"bound without netmask: any other address is off its range",
                     {adapter("utun0", "169.254.10.2", "255.255.255.255")},
                     "169.254.10.3",
                     "169.254.10.2",
                     OffSubnet{adapter("utun0", "169.254.10.2", "255.255.255.255")}},
        DiagnoseCase{"mask 0.0.0.0 turns silent into ambiguous",
                     {kEn0, kWide},
                     "169.254.1.1",
                     "169.254.10.2",
                     AmbiguousRange{kEn0, {kWide}}},
        DiagnoseCase{"mask 0.0.0.0 turns off-subnet into wrong interface",
                     {kEn0, kWide},
                     "172.16.0.1",
                     "169.254.10.2",
                     WrongInterface{kEn0, kWide}},
        DiagnoseCase{"all others listed in order",
                     {kWide, kEn2, kEn1},
                     "192.168.1.99",
                     "10.0.0.1",
                     AmbiguousRange{kWide, {kEn2, kEn1}}}));

TEST(LinkDiagReason, Keys) {
  EXPECT_EQ(Reason(WrongInterface{kEn1, adapter("en0", "169.254.3.7", "255.255.0.0")}).key(),
            "wrong:169.254.3.7");
  EXPECT_NE(Reason(WrongInterface{kEn0, kEn1}).key(), Reason(WrongInterface{kEn0, kEn2}).key());
  EXPECT_EQ(Reason(OffSubnet{kEn0}).key(), "offsubnet");
  EXPECT_EQ(Reason(AmbiguousRange{kEn0, {kEn1}}).key(), "ambiguous");
  EXPECT_EQ(Reason(SilentOnSubnet{kEn0}).key(), "silent");
  EXPECT_EQ(Reason(BoundAdapterMissing{ip("0.0.0.0")}).key(), "missing");
  EXPECT_EQ(diagnose(ip("1.2.3.4"), ip("1.2.3.5"), {}).key(), "missing");
}

struct MessageCase {
  Reason reason;
  std::vector<std::string> labels;
  std::string text;
};

// One label or two decides between singular and plural wording: "is" or "are", "It is" or "They
// are", "has" or "have".
const std::vector<std::string> kOne{"CDJ-3000 at 169.254.1.5"};
const std::vector<std::string> kTwo{"CDJ-3000 at 169.254.1.5", "XDJ-XZ at 169.254.1.6"};
const Adapter kRight = adapter("en7", "169.254.3.7", "255.255.0.0");
const Adapter kBound = adapter("en0", "192.168.1.20", "255.255.255.0");

class ReasonMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ReasonMessage, ExactText) { EXPECT_EQ(GetParam().reason.message(GetParam().labels), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, ReasonMessage,
    ::testing::Values(
        MessageCase{
            WrongInterface{kBound, kRight}, kOne,
            "Wrong network adapter selected.\nCDJ-3000 at 169.254.1.5 is visible but not sending status. It "
            "is on 169.254.0.0/16 (en7, 169.254.3.7), but the Ridiziv is bound to en0 "
            "(192.168.1.20).\nSelect 169.254.3.7 and restart the Ridiziv."},
        MessageCase{
            WrongInterface{kBound, kRight}, kTwo,
            "Wrong network adapter selected.\nCDJ-3000 at 169.254.1.5, XDJ-XZ at 169.254.1.6 are visible "
            "but not sending status. They are on 169.254.0.0/16 (en7, 169.254.3.7), but the Ridiziv is "
            "bound to en0 (192.168.1.20).\nSelect 169.254.3.7 and restart the Ridiziv."},
        MessageCase{
            OffSubnet{kBound}, kOne,
            "Players are on a different address range.\nCDJ-3000 at 169.254.1.5 is visible but not sending "
            "status, and no network adapter on this computer is in its range. The Ridiziv is on "
            "192.168.1.0/24 (192.168.1.20).\nThe players may have DHCP addresses. Put this computer on the "
            "players' range, or set the players back to link-local."},
        MessageCase{
            OffSubnet{kBound}, kTwo,
            "Players are on a different address range.\nCDJ-3000 at 169.254.1.5, XDJ-XZ at 169.254.1.6 are "
            "visible but not sending status, and no network adapter on this computer is in their range. "
            "The Ridiziv is on 192.168.1.0/24 (192.168.1.20).\nThe players may have DHCP addresses. Put "
            "this computer on the players' range, or set the players back to link-local."},
        // The second verb follows the number of other adapters, not of players.
        MessageCase{
            AmbiguousRange{kBound, {adapter("en1", "192.168.1.40", "255.255.0.0")}}, kTwo,
            "More than one network adapter is on 192.168.1.0/24.\nCDJ-3000 at 169.254.1.5, XDJ-XZ at "
            "169.254.1.6 are visible but not sending status. The Ridiziv is bound to en0 (192.168.1.20), "
            "but en1 (192.168.1.40) is on the same range, so the players may be connected to that one "
            "instead.\nSelect the adapter the players are cabled to, or turn the other one off (e.g. "
            "Wi-Fi)."},
        MessageCase{
            AmbiguousRange{
                kBound,
                {adapter("en1", "192.168.1.40", "255.255.0.0"), adapter("bridge0", "10.0.0.1", "0.0.0.0")}},
            kOne,
            "More than one network adapter is on 192.168.1.0/24.\nCDJ-3000 at 169.254.1.5 is visible but "
            "not sending status. The Ridiziv is bound to en0 (192.168.1.20), but en1 (192.168.1.40), "
            "bridge0 (10.0.0.1) are on the same range, so the players may be connected to that one "
            "instead.\nSelect the adapter the players are cabled to, or turn the other one off (e.g. "
            "Wi-Fi)."},
        MessageCase{
            SilentOnSubnet{kBound}, kOne,
            "Players visible but not sending status.\nCDJ-3000 at 169.254.1.5 is on the same network as "
            "the Ridiziv (192.168.1.20) but has not sent any status, so there is no timecode or "
            "metadata.\nCheck that a firewall isn't blocking UDP 50000-50002, that no other Quillmarden / "
            "Pro DJ Link software is running, and the Link ID setting."},
        MessageCase{
            SilentOnSubnet{kBound}, kTwo,
            "Players visible but not sending status.\nCDJ-3000 at 169.254.1.5, XDJ-XZ at 169.254.1.6 are "
            "on the same network as the Ridiziv (192.168.1.20) but have not sent any status, so there is "
            "no timecode or metadata.\nCheck that a firewall isn't blocking UDP 50000-50002, that no other "
            "Quillmarden / Pro DJ Link software is running, and the Link ID setting."},
        MessageCase{
            BoundAdapterMissing{ip("0.0.0.0")}, kOne,
            "Players visible but not sending status.\nCDJ-3000 at 169.254.1.5 is not sending status, and "
            "the adapter the Ridiziv is bound to (0.0.0.0) could not be found. Check the selected network "
            "adapter and restart the Ridiziv."},
        MessageCase{
            BoundAdapterMissing{ip("169.254.10.2")}, kTwo,
            "Players visible but not sending status.\nCDJ-3000 at 169.254.1.5, XDJ-XZ at 169.254.1.6 are "
            "not sending status, and the adapter the Ridiziv is bound to (169.254.10.2) could not be "
            "found. Check the selected network adapter and restart the Ridiziv."}));

// Adapter names are quoted and addresses are not, and the adapters in others stand in brackets in
// their stored order. The comparison is exact, so a renamed field or an added space fails it.
TEST(LinkDiagReason, DebugForm) {
  EXPECT_EQ(
      Reason(WrongInterface{kBound, kRight}).debug(),
      "WrongInterface { bound: Adapter { name: \"en0\", ip: 192.168.1.20, mask: 255.255.255.0 }, right: "
      "Adapter { name: \"en7\", ip: 169.254.3.7, mask: 255.255.0.0 } }");
  EXPECT_EQ(Reason(OffSubnet{kBound}).debug(),
            "OffSubnet { bound: Adapter { name: \"en0\", ip: 192.168.1.20, mask: 255.255.255.0 } }");
  EXPECT_EQ(
      Reason(AmbiguousRange{kBound, {kRight, kEn0}}).debug(),
      "AmbiguousRange { bound: Adapter { name: \"en0\", ip: 192.168.1.20, mask: 255.255.255.0 }, others: "
      "[Adapter { name: \"en7\", ip: 169.254.3.7, mask: 255.255.0.0 }, Adapter { name: \"en0\", ip: "
      "169.254.10.2, mask: 255.255.0.0 }] }");
  EXPECT_EQ(Reason(SilentOnSubnet{kEn0}).debug(),
            "SilentOnSubnet { bound: Adapter { name: \"en0\", ip: 169.254.10.2, mask: 255.255.0.0 } }");
  EXPECT_EQ(Reason(BoundAdapterMissing{ip("0.0.0.0")}).debug(), "BoundAdapterMissing { bound_ip: 0.0.0.0 }");
  // Interface names come from the system; quote marks, backslashes and control characters are escaped.
  EXPECT_EQ(Reason(SilentOnSubnet{Adapter{std::string("a\"b\\c\n\t\x01", 8), ip("1.2.3.4"), ip("255.0.0.0")}})
                .debug(),
            "SilentOnSubnet { bound: Adapter { name: \"a\\\"b\\\\c\\n\\t\\u{1}\", ip: 1.2.3.4, mask: "
            "255.0.0.0 } }");
}

TEST(LinkDiagReason, LocalAdaptersOfThisMachineNeverIncludeLoopback) {
  // Holds for whatever interfaces the machine has and also passes when there are none. ip[0] is
  // the first octet, so the check goes by the 127.x address and not by the interface name.
  for (const auto& a : local_adapters()) EXPECT_NE(a.ip[0], 127) << a.name;
}

}  // namespace
}  // namespace link_diag
