// Choice of the multicast egress address, the IPv4 text helpers and send targets.

#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qtn/sender.h"

namespace {

using qtn::InterfaceAddress;
using qtn::Ipv4;

TEST(QtnEgress, NetmaskMatchThenSame24ThenLinkLocal) {
  const std::vector<InterfaceAddress> office = {
      {{127, 0, 0, 1}, Ipv4{255, 0, 0, 0}},
      {{10, 1, 2, 3}, Ipv4{255, 255, 0, 0}},
      {{192, 168, 1, 5}, std::nullopt},
  };
  const std::vector<InterfaceAddress> link_local = {
      {{169, 254, 1, 1}, std::nullopt},
      {{169, 254, 2, 2}, std::nullopt},
  };
  const std::vector<InterfaceAddress> loopback_and_zero = {
      {{127, 0, 0, 1}, Ipv4{255, 0, 0, 0}},
      {{0, 0, 0, 0}, Ipv4{0, 0, 0, 0}},
      {{127, 5, 5, 5}, std::nullopt},
  };
  const std::vector<InterfaceAddress> zero_mask = {
      {{10, 0, 0, 9}, Ipv4{0, 0, 0, 0}},
      {{10, 9, 9, 1}, Ipv4{255, 255, 255, 0}},
      {{10, 9, 9, 2}, Ipv4{255, 255, 255, 0}},
  };
  struct Case {
    const char* name;
    // A null pointer stands for the empty list; the loop puts `none` in its place.
    const std::vector<InterfaceAddress>* list;
    Ipv4 qtn;
    std::optional<Ipv4> want;
  } cases[] = {
      {"same /24 without netmask", &office, {192, 168, 1, 40}, Ipv4{192, 168, 1, 5}},
      {"netmask match", &office, {10, 1, 9, 9}, Ipv4{10, 1, 2, 3}},
      {"nothing fits", &office, {172, 16, 0, 1}, std::nullopt},
      {"127.x is never counted", &office, {127, 0, 0, 1}, std::nullopt},
      {"link-local, the first wins", &link_local, {169, 254, 7, 8}, Ipv4{169, 254, 1, 1}},
      {"same /24 beats link-local", &link_local, {169, 254, 2, 9}, Ipv4{169, 254, 2, 2}},
      {"loopback and 0.0.0.0 never count", &loopback_and_zero, {127, 5, 5, 1}, std::nullopt},
      {"a zero netmask matches nothing; the earlier netmask match wins",
       &zero_mask,
       {10, 9, 9, 200},
       Ipv4{10, 9, 9, 1}},
      {"empty list", nullptr, {10, 0, 0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<InterfaceAddress> none;
    EXPECT_EQ(qtn::choose_egress(c.list ? *c.list : none, c.qtn), c.want) << c.name;
  }
}

// The QTN's datagrams are tied to the bridge's interface only when the QTN is
// on that interface's own subnet, is not this machine, and the system routes
// it by that interface.
TEST(QtnEgress, TheBridgesInterfaceCarriesAQtnOnItsSubnet) {
  const std::vector<InterfaceAddress> laptop = {
      {{127, 0, 0, 1}, Ipv4{255, 0, 0, 0}},
      {{169, 254, 77, 3}, Ipv4{255, 255, 0, 0}},  // Wi-Fi, listed first
      {{169, 254, 0, 1}, Ipv4{255, 255, 0, 0}},   // Ethernet, the bridge's
      {{192, 168, 1, 5}, Ipv4{255, 255, 255, 0}},
      {{10, 0, 0, 2}, std::nullopt},
  };
  const Ipv4 bridge{169, 254, 0, 1};
  struct Case {
    const char* name;
    Ipv4 bridge, qtn;
    // The first and third cases differ in this flag alone, and without it there is no answer.
    bool routed_by_bridge;
    std::optional<Ipv4> want;
  } cases[] = {
      {"QTN on the bridge's subnet", bridge, {169, 254, 0, 9}, true, bridge},
      {"the subnet's broadcast", bridge, {169, 254, 255, 255}, true, bridge},
      {"QTN on the subnet, routed by the other adapter", bridge, {169, 254, 0, 9}, false, std::nullopt},
      {"QTN on another network", bridge, {192, 168, 1, 40}, true, std::nullopt},
      {"QTN on this machine", bridge, {127, 0, 0, 1}, true, std::nullopt},
      {"QTN at one of this machine's addresses", bridge, {169, 254, 77, 3}, true, std::nullopt},
      {"QTN at the bridge's own address", bridge, bridge, true, std::nullopt},
      {"bridge on loopback", {127, 0, 0, 1}, {127, 0, 0, 2}, true, std::nullopt},
      {"bridge address held by no interface", {169, 254, 9, 9}, {169, 254, 0, 9}, true, std::nullopt},
      {"bridge interface without netmask", {10, 0, 0, 2}, {10, 0, 0, 3}, true, std::nullopt},
      {"multicast QTN", bridge, {239, 1, 2, 3}, true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qtn::qtn_interface(laptop, c.bridge, c.qtn, c.routed_by_bridge), c.want) << c.name;
}

// The adapters whose own subnet holds the QTN, and the one of them its datagrams take.
TEST(QtnEgress, TheLinksOfAQtnOnASubnetOfSeveralAdaptersAndTheOneChosen) {
  // Defaults describe a working adapter. `up` and `running` are set together, so no entry here has
  // one without the other.
  const auto entry = [](std::string name, Ipv4 ip, Ipv4 mask, bool running = true, bool loopback = false) {
    platform::InterfaceEntry e;
    e.name = std::move(name);
    e.ipv4 = ip;
    e.netmask = mask;
    e.up = e.running = running;
    e.loopback = loopback;
    return e;
  };
  const std::vector<platform::InterfaceEntry> entries = {
      entry("lo", {127, 0, 0, 1}, {255, 0, 0, 0}, true, true),
      entry("en0", {169, 254, 0, 1}, {255, 255, 0, 0}),
      entry("en0", {169, 254, 0, 7}, {255, 255, 0, 0}),  // a second address: one link
      entry("en1", {169, 254, 77, 3}, {255, 255, 0, 0}),
      entry("en2", {10, 0, 0, 1}, {255, 0, 0, 0}),
      entry("en3", {169, 254, 9, 9}, {255, 255, 0, 0}, false),  // not running
      entry("en4", {169, 254, 8, 8}, {0, 0, 0, 0}),             // no netmask
  };
  // lo is 1, and for the others it is the last digit plus 2: en0 is 2, en1 is 3.
  const auto index_of = [](const std::string& name) -> unsigned {
    return name == "lo" ? 1 : static_cast<unsigned>(name.back() - '0' + 2);
  };
  using L = qtn::QtnLink;
  // en0 appears once, with the first of its two addresses. en3 and en4 would fit by address but
  // are left out, one for not running and the other for its zero netmask.
  const std::vector<L> both = {L{2, "en0", {169, 254, 0, 1}}, L{3, "en1", {169, 254, 77, 3}}};
  EXPECT_EQ(qtn::qtn_links(entries, {169, 254, 0, 9}, index_of), both);
  EXPECT_EQ(qtn::qtn_links(entries, {10, 1, 2, 3}, index_of), (std::vector<L>{L{4, "en2", {10, 0, 0, 1}}}));
  EXPECT_TRUE(qtn::qtn_links(entries, {192, 168, 1, 1}, index_of).empty());
  EXPECT_TRUE(qtn::qtn_links(entries, {169, 254, 77, 3}, index_of).empty()) << "this machine";
  EXPECT_TRUE(qtn::qtn_links(entries, {127, 0, 0, 1}, index_of).empty());
  // qtn_interface accepts the same broadcast address in the test above, while qtn_links gives no
  // link for it.
  EXPECT_TRUE(qtn::qtn_links(entries, {169, 254, 255, 255}, index_of).empty()) << "the subnet's broadcast";

  struct Case {
    const char* what;
    std::vector<unsigned> answered;
    unsigned bridge;
    // Not an interface index: en0, index 2, is expected as 1 and en1, index 3, as 2, which matches
    // their places in `both` counted from one.
    std::optional<std::uint32_t> chosen;
  } cases[] = {
      {"answered on none", {}, 2, std::nullopt},
      {"only on another interface", {9}, 2, std::nullopt},
      {"on the second", {3}, 2, 2u},
      {"on both: the bridge's", {3, 2}, 2, 1u},
      {"on both, the bridge on neither: the first", {3, 2}, 7, 1u},
  };
  // The order of `answered` carries no weight: {3, 2} with the bridge on neither still picks en0,
  // the first of `both`.
  for (const auto& c : cases) EXPECT_EQ(qtn::choose_link(both, c.answered, c.bridge), c.chosen) << c.what;
}

TEST(QtnEgress, SendTargetsParseAddressAndPort) {
  // A numeric address is expected to resolve on the first call, with no polling as for host names.
  auto a = qtn::SendTarget("192.168.1.20:3650").resolve();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ntohs(a->sin_port), 3650);
  EXPECT_EQ(a->sin_family, AF_INET);
  // In turn: no colon, an empty port, a port above 65535, no host, and a port with a letter behind
  // its digits.
  for (const char* bad : {"192.168.1.20", "192.168.1.20:", "192.168.1.20:70000", ":3650", "1.2.3.4:36x"})
    EXPECT_FALSE(qtn::SendTarget(bad).resolve().has_value()) << bad;
}

// Resolves until `done` holds for the answer (the lookup thread publishes it soon), at most ~2 s.
template <typename Done>
qtn::SendTarget::Resolved resolve_until(const qtn::SendTarget& t, Done done) {
  auto r = t.resolve();
  for (int i = 0; i < 400 && !done(r); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r = t.resolve();
  }
  return r;
}

// Host-name targets look their address up aside from the send path.
TEST(QtnSendTarget, ASlowResolverNeverHoldsUpTheSendPath) {
  // The lookup below uses these locals by reference. They are declared before `target`, so they
  // are destroyed after it.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> lookups{0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3650);
  addr.sin_addr.s_addr = htonl(0x0a000007);  // 10.0.0.7
  const qtn::SendTarget target("qtn-host:3650", [&](const std::string& host, const std::string& port) {
    EXPECT_EQ(host, "qtn-host");
    EXPECT_EQ(port, "3650");
    // Counted before the wait, so a second lookup started while the first is blocked would show up
    // too.
    ++lookups;
    std::unique_lock lock(m);
    // The predicate covers a release that comes before the wait starts, as well as spurious
    // wake-ups.
    cv.wait(lock, [&] { return release; });
    return qtn::SendTarget::Resolved(addr);
  });
  // A resolver that does not answer: the first send gives up after a short wait, later
  // ones at once, and no second lookup piles up behind the first.
  for (int i = 0; i < 3; ++i) {
    auto r = target.resolve();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value(), EAI_AGAIN);
  }
  {
    // Set under the mutex so that the lookup cannot check the flag and then miss the notification.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  auto got = resolve_until(target, [](const auto& r) { return r.has_value(); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sin_addr.s_addr, addr.sin_addr.s_addr);
  EXPECT_EQ(got->sin_port, addr.sin_port);
  // A fresh answer is reused without another lookup.
  EXPECT_TRUE(target.resolve().has_value());
  // One lookup has served the three refused calls, the polling and the reuse.
  EXPECT_EQ(lookups.load(), 1);

  // A failed lookup is an answer too: the delivery fails with it.
  const qtn::SendTarget unknown("nowhere:1", [](const std::string&, const std::string&) {
    // The tests compare only the number of the error, not its category.
    return qtn::SendTarget::Resolved(std::unexpected(std::error_code(EAI_NONAME, std::generic_category())));
  });
  // Waits for this particular error, because a call made before the lookup has finished may fail
  // with EAI_AGAIN, which is not yet the answer.
  auto failed = resolve_until(unknown, [](const auto& r) { return !r && r.error().value() == EAI_NONAME; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().value(), EAI_NONAME);
}

}  // namespace
