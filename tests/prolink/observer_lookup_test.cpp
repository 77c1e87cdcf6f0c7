/*
 * Checks how an IPv4 address leads to a MAC and a broadcast address, how a MAC leads back to an
 * address, and what Observer::create makes of the results. The lookups run on a fake interface
 * list instead of the machine's own, so each test decides which entries exist, in which order, and
 * whether enumeration or the configuration command fails. Entries that share a name describe one
 * interface, which is how an address and a MAC are tied together. The create tests pass the same
 * fake through a shared pointer and also read the captured log.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <exception>

#include "platform/interfaces.h"
#include "prolink/observer.h"
#include "prolink/observer_net.h"
#include "support/log_capture.h"

namespace {

using platform::HardwareAddress;
using platform::InterfaceEntry;
using platform::Ipv4;

// An interface list given by the test, with a canned configuration-command output.
class FakeInterfaces final : public platform::InterfaceSource {
 public:
  // The order is part of each test, because several lookups have to choose between entries of the
  // same interface.
  std::vector<InterfaceEntry> entries;
  std::optional<std::string> config_output;  // nothing: the command cannot be run
  bool fail = false;
  // Mutable because the const config_command_output records each name it is asked for; tests use
  // it to see whether the command was needed at all.
  mutable std::vector<std::string> config_asked;

  std::expected<std::vector<InterfaceEntry>, std::string> enumerate() const override {
    if (fail) return std::unexpected(std::string("enumeration failed"));
    return entries;
  }
  // Positions count from 1, so that 0 can mean an unknown name. A name with several entries gets
  // the position of its first one.
  unsigned index_of(std::string_view name) const override {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].name == name) return static_cast<unsigned>(i + 1);
    }
    return 0;
  }
  std::expected<std::string, std::string> config_command_output(std::string_view name) const override {
    config_asked.emplace_back(name);
    if (!config_output) return std::unexpected(std::string("not found"));
    return *config_output;
  }

  // Adds an entry with an address but no MAC, while link adds one with a MAC but no address. A
  // complete interface therefore takes a call of each with the same name; both return the object
  // for chaining.
  FakeInterfaces& inet(const std::string& name, Ipv4 addr, std::optional<Ipv4> mask) {
    InterfaceEntry e;
    e.name = name;
    e.ipv4 = addr;
    e.netmask = mask;
    entries.push_back(e);
    return *this;
  }
  FakeInterfaces& link(const std::string& name, HardwareAddress mac) {
    InterfaceEntry e;
    e.name = name;
    e.hardware = mac;
    entries.push_back(e);
    return *this;
  }
};

// The bit 0x02 of the first octet marks a locally administered MAC: it is clear in 0x00 and set in
// 0x02 and 0x06.
constexpr HardwareAddress kUniversal{0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
constexpr HardwareAddress kLocal1{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr HardwareAddress kLocal2{0x06, 0x11, 0x22, 0x33, 0x44, 0x66};

// The universal address stands behind a local one, so taking the first link entry would fail. The
// one on en0 must not be picked, since en0 does not hold 10.0.0.9. With a universal address in the
// list the command is never run.
TEST(GetMacForIp, PrefersAUniversallyAdministeredLinkAddress) {
  FakeInterfaces f;
  f.inet("en1", {10, 0, 0, 9}, Ipv4{255, 0, 0, 0}).link("en1", kLocal1).link("en1", kUniversal);
  f.link("en0", {0x00, 0x99, 0x99, 0x99, 0x99, 0x99});
  EXPECT_EQ(prolink::get_mac_for_ip("10.0.0.9", f), kUniversal);
  EXPECT_TRUE(f.config_asked.empty());
}

TEST(GetMacForIp, FallsBackToTheConfigCommandThenToALocalAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> output;
    std::optional<HardwareAddress> expected;
  };
  // A MAC from the command counts if it is universal. The local 02:aa:bb:cc:dd:ee is passed over
  // for kLocal1, the first link entry of en1, just as when the command gives no MAC or cannot be
  // run.
  const Case cases[] = {
      {"universal ether line", "en1: flags\n\tether 00:1b:21:0a:0b:0c\n", kUniversal},
      {"local ether line", "\tether 02:aa:bb:cc:dd:ee\n", kLocal1},
      {"no ether line", "en1: flags\n", kLocal1},
      {"command missing", std::nullopt, kLocal1},
  };
  for (const auto& c : cases) {
    test_support::LogCapture logs;
    FakeInterfaces f;
    f.inet("en1", {10, 0, 0, 9}, Ipv4{255, 0, 0, 0}).link("en1", kLocal1).link("en1", kLocal2);
    f.config_output = c.output;
    EXPECT_EQ(prolink::get_mac_for_ip("10.0.0.9", f), c.expected) << c.name;
    EXPECT_EQ(f.config_asked, std::vector<std::string>{"en1"}) << c.name;
    const bool warned =
        logs.contains("[PDL] Only found locally-administered MAC for en1, CDJs may reject packets");
    // The warning has to appear exactly when the result is a local address, so the universal case
    // also checks that it stays silent.
    EXPECT_EQ(warned, c.expected == kLocal1) << c.name;
  }
}

TEST(GetMacForIp, NothingWithoutAMatchingInterface) {
  FakeInterfaces f;
  f.inet("en1", {10, 0, 0, 9}, Ipv4{255, 0, 0, 0});
  EXPECT_EQ(prolink::get_mac_for_ip("10.0.0.9", f), std::nullopt);  // no link address, no command
  EXPECT_EQ(prolink::get_mac_for_ip("10.0.0.8", f), std::nullopt);
  EXPECT_EQ(prolink::get_mac_for_ip("not an address", f), std::nullopt);
  // A failed enumeration looks to the caller like an address that was not found.
  f.fail = true;
  EXPECT_EQ(prolink::get_mac_for_ip("10.0.0.9", f), std::nullopt);
}

TEST(BroadcastFor, UsesTheInterfaceMaskElseTheFirstTwoOctets) {
  struct Case {
    std::optional<Ipv4> mask;
    const char* expected;
  };
  const Case cases[] = {
      {Ipv4{255, 255, 255, 0}, "192.168.1.255"},  {Ipv4{255, 255, 0, 0}, "192.168.255.255"},
      {Ipv4{255, 255, 255, 252}, "192.168.1.23"}, {Ipv4{0, 0, 0, 0}, "192.168.255.255"},
      {std::nullopt, "192.168.255.255"},
  };
  const auto addr = asio::ip::make_address_v4("192.168.1.20");
  for (const auto& c : cases) {
    FakeInterfaces f;
    f.inet("en0", {192, 168, 1, 20}, c.mask);
    EXPECT_EQ(prolink::broadcast_for(addr, f), c.expected);
  }
  FakeInterfaces other;
  other.inet("en0", {192, 168, 1, 21}, Ipv4{255, 255, 255, 0});
  EXPECT_EQ(prolink::broadcast_for(addr, other), "192.168.255.255");
  other.fail = true;
  EXPECT_EQ(prolink::broadcast_for(addr, other), "192.168.255.255");
}

TEST(GetCurrentIpForMac, PrefersLinkLocalAndSkipsLoopback) {
  FakeInterfaces f;
  // The link-local address comes last on en0, so it must win by kind and not by position. The one
  // on en1 has no matching MAC and must be ignored.
  f.link("en0", kUniversal)
      .inet("en0", {127, 0, 0, 1}, std::nullopt)
      .inet("en0", {10, 0, 0, 5}, std::nullopt);
  f.inet("en0", {169, 254, 3, 4}, std::nullopt).inet("en1", {169, 254, 9, 9}, std::nullopt);
  auto r = prolink::get_current_ip_for_mac(kUniversal, f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.to_string(), "169.254.3.4");
  EXPECT_EQ(r->second, "en0");

  FakeInterfaces plain;
  plain.link("en0", kUniversal)
      .inet("en0", {10, 0, 0, 5}, std::nullopt)
      .inet("en0", {10, 0, 0, 6}, std::nullopt);
  // Without a link-local address the first remaining one in the list is taken.
  EXPECT_EQ(prolink::get_current_ip_for_mac(kUniversal, plain)->first.to_string(), "10.0.0.5");

  FakeInterfaces loop_only;
  loop_only.link("lo", kUniversal).inet("lo", {127, 0, 0, 1}, std::nullopt);
  // The MAC matches here, but loopback is the sole address, so there is no result.
  EXPECT_FALSE(prolink::get_current_ip_for_mac(kUniversal, loop_only));
  EXPECT_FALSE(prolink::get_current_ip_for_mac(kLocal1, plain));
}

TEST(ObserverCreate, RejectsTextsThatAreNotIpv4) {
  auto f = std::make_shared<FakeInterfaces>();
  for (const char* text : {"192.168.1.300", "", "localhost", "1.2.3"}) {
    auto o = prolink::Observer::create(text, f);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), std::string("invalid IPv4 address: ") + text);
  }
}

TEST(ObserverCreate, AnAddressNoInterfaceHoldsGetsTheFallbacks) {
  // The capture has to exist before create runs, since the lines checked at the end are logged in
  // there.
  test_support::LogCapture logs;
  auto f = std::make_shared<FakeInterfaces>();
  auto o = prolink::Observer::create("192.168.7.20", f);
  ASSERT_TRUE(o.has_value());
  const auto& obs = **o;
  EXPECT_EQ(obs.mac(), prolink::kFallbackMac);
  EXPECT_FALSE(platform::is_locally_administered(obs.mac()));
  EXPECT_EQ(obs.mac()[0] & 0x01, 0);  // unicast
  EXPECT_EQ(obs.broadcast_text(), "192.168.255.255");
  EXPECT_FALSE(obs.running());
  EXPECT_EQ(obs.device_number(), 5);
  // A requested ID of 0 leaves the choice to the automatic one, so the effective ID is 1.
  EXPECT_EQ(obs.requested_link_id(), 0);
  EXPECT_EQ(obs.auto_link_id(), 1);
  EXPECT_EQ(obs.effective_link_id(), 1);
  EXPECT_EQ(obs.query_socket(), nullptr);
  EXPECT_FALSE(obs.on_log || obs.on_port_bind_failed || obs.on_warning || obs.on_deck_changed ||
               obs.on_mixer_changed || obs.on_device_connected || obs.on_device_disconnected ||
               obs.on_waveform || obs.on_beat_grid || obs.on_wave_preview || obs.on_cues);
  EXPECT_TRUE(obs.state->read()->decks.empty());
  EXPECT_TRUE(logs.contains("[PDL] Could not detect MAC for 192.168.7.20, using fallback"));
  EXPECT_TRUE(logs.contains("[PDL] keepalive broadcast address for 192.168.7.20: 192.168.255.255"));
}

TEST(ObserverCreate, LogsTheDetectedMac) {
  test_support::LogCapture logs;
  auto f = std::make_shared<FakeInterfaces>();
  f->inet("en0", {10, 1, 2, 3}, Ipv4{255, 255, 255, 0}).link("en0", kUniversal);
  auto o = prolink::Observer::create("10.1.2.3", f);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ((*o)->mac(), kUniversal);
  EXPECT_EQ((*o)->broadcast_text(), "10.1.2.255");
  EXPECT_TRUE(logs.contains("[PDL] Detected MAC for 10.1.2.3: 00:1b:21:0a:0b:0c"));
  EXPECT_TRUE(logs.contains("[PDL] MAC for checksum: 00:1b:21:0a:0b:0c"));
}

TEST(Ipv4TextHelper, RendersDottedText) {
  for (const char* t : {"0.0.0.0", "169.254.0.2", "255.255.255.255", "10.0.0.10"}) {
    // The samples include the shortest and the longest dotted text, 7 and 15 characters. The
    // temporary behind view() lives until the comparison is done.
    EXPECT_EQ(prolink::ipv4_text(asio::ip::make_address_v4(t)).view(), t);
  }
}

}  // namespace
