#include "stagelinq/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace stagelinq {
namespace {

using namespace std::chrono_literals;

struct Tables : ::testing::Test {
  rt::ManualClock clock;
  Admission a;

  static Token token(std::uint8_t n) {
    Token t{};
    t[0] = n;
    return t;
  }
  static Ipv4 ip(std::uint8_t n) { return asio::ip::address_v4({10, 0, 0, n}); }
  DiscoveredDevice device(std::uint8_t n) {
    DiscoveredDevice d;
    d.token = token(n);
    d.ip = ip(n);
    d.last_seen = clock.now();
    return d;
  }
  // An announcement followed by the loop's admission steps.
  std::optional<Admission::Ticket> announce(std::uint8_t n) {
    a.heard(device(n));
    if (!a.due(token(n), clock.now())) return std::nullopt;
    return a.admit(token(n));
  }
};

TEST_F(Tables, NeverMoreThanThreeDevicesAndExactlyTheirOwnSlotIsFreed) {
  std::vector<std::uint8_t> slots;
  for (std::uint8_t n = 1; n <= 3; ++n) slots.push_back(announce(n)->slot);
  EXPECT_EQ(slots, (std::vector<std::uint8_t>{1, 3, 5}));
  EXPECT_FALSE(announce(4)) << "no fourth device";
  EXPECT_FALSE(announce(5));
  EXPECT_EQ(a.slots_in_use(), 3u);

  a.finished(token(1), 1, true, clock.now());  // the first one leaves
  EXPECT_EQ(announce(4)->slot, 1) << "a refused device is tried again on its next announcement";
  EXPECT_FALSE(announce(5)) << "one slot freed admits one device";
  EXPECT_EQ(a.slots_in_use(), 3u);

  a.finished(token(2), 3, true, clock.now());
  a.finished(token(2), 3, true, clock.now());  // twice frees nothing more
  EXPECT_EQ(a.slots_in_use(), 2u);
  EXPECT_EQ(announce(5)->slot, 3);
  EXPECT_FALSE(announce(3)) << "an admitted device is not admitted twice";
}

TEST_F(Tables, FailedConnectionsBackOffOneToThirtySeconds) {
  const Token t = token(7);
  const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    auto ticket = announce(7);
    ASSERT_TRUE(ticket) << i;
    EXPECT_EQ(ticket->is_retry, i != 0);
    a.finished(t, ticket->slot, false, clock.now());
    EXPECT_EQ(a.retry_of(t)->attempts, i + 1);
    clock.advance(expected[i] - 1ms);
    EXPECT_FALSE(announce(7)) << "not yet, attempt " << i + 1;
    clock.advance(1ms);
  }
  auto ticket = announce(7);
  a.finished(t, ticket->slot, true, clock.now());
  EXPECT_FALSE(a.retry_of(t)) << "a connection that reached the device clears the back-off";
  EXPECT_FALSE(announce(7)->is_retry);
}

TEST_F(Tables, UnreachableDeviceWarnsOnceAndKeepsItsAttempts) {
  const Token t = token(3);
  a.heard(device(3));
  auto ticket = a.admit(t);
  a.finished(t, ticket->slot, false, clock.now());
  clock.advance(1s);
  EXPECT_TRUE(a.unreachable(t, ip(3), clock.now()));
  EXPECT_FALSE(a.unreachable(t, ip(3), clock.now())) << "one warning per token";
  EXPECT_EQ(a.retry_of(t)->attempts, 1u);
  clock.advance(10s - 1ms);
  EXPECT_FALSE(a.due(t, clock.now()));
  clock.advance(1ms);
  EXPECT_TRUE(a.due(t, clock.now()));
}

TEST_F(Tables, DevicesExpireByElapsedTimeWithTheirEntries) {
  a.heard(device(1));
  a.heard(device(2));
  EXPECT_TRUE(a.unreachable(token(1), ip(1), clock.now()));
  for (int i = 0; i < 5; ++i) {  // the loop calls expire after every receive
    clock.advance(1s);
    a.heard(device(2));
    a.expire(clock.now());
  }
  EXPECT_EQ(a.known(), 2u) << "5000 ms silent is not yet more than 5000 ms";
  clock.advance(1ms);
  a.expire(clock.now());
  EXPECT_EQ(a.known(), 2u) << "expiry runs at most once a second";
  clock.advance(999ms);
  a.expire(clock.now());
  EXPECT_EQ(a.known(), 1u);
  EXPECT_FALSE(a.retry_of(token(1))) << "its back-off entry went with it";
  EXPECT_EQ(a.heard(device(1)), Admission::Heard::New);
  EXPECT_FALSE(a.unreachable(token(1), ip(1), clock.now()))
      << "its warning entry went too, but its address was warned less than a minute ago";
  clock.advance(60s);
  a.heard(device(1));
  EXPECT_FALSE(a.unreachable(token(1), ip(1), clock.now())) << "the token was warned in this run";
}

// One address that sends ever new tokens: they expire and come back, but
// the address is warned about at most once a minute. Other addresses get
// their own warning, up to the table's bound at once.
TEST_F(Tables, WarningsAboutOtherNetworksAreBoundedPerSourceAddress) {
  const Ipv4 flooder = ip(99);
  const auto start = clock.now();
  std::size_t warnings = 0;
  for (int i = 0; i < 200; ++i) {
    auto d = device(static_cast<std::uint8_t>(i));
    d.token[1] = static_cast<std::uint8_t>(i >> 8);
    d.ip = flooder;
    if (a.heard(d) == Admission::Heard::Refused) {
      clock.advance(6s);  // the table is full: the oldest tokens expire
      a.expire(clock.now());
      ASSERT_NE(a.heard(d), Admission::Heard::Refused);
    }
    warnings += a.unreachable(d.token, flooder, clock.now());
    clock.advance(50ms);
  }
  EXPECT_LT(clock.now() - start, 60s);
  EXPECT_EQ(warnings, 1u);

  auto other = device(1);
  a.heard(other);
  EXPECT_TRUE(a.unreachable(other.token, other.ip, clock.now())) << "another address has its own";

  clock.advance(60s);
  a.expire(clock.now());
  auto late = device(250);
  late.ip = flooder;
  a.heard(late);
  EXPECT_TRUE(a.unreachable(late.token, flooder, clock.now())) << "a minute later, once more";

  // Many addresses at once: at most as many as the table holds devices.
  Admission b;
  std::size_t addresses = 0;
  for (int n = 0; n < 40; ++n) {
    auto d = device(static_cast<std::uint8_t>(n));
    if (b.heard(d) == Admission::Heard::Refused) {
      clock.advance(6s);
      b.expire(clock.now());
      b.heard(d);
    }
    addresses += b.unreachable(d.token, d.ip, clock.now());
  }
  EXPECT_EQ(addresses, AdmissionLimits{}.max_devices);
}

TEST_F(Tables, TheDeviceTableIsBounded) {
  for (int n = 0; n < 32; ++n)
    EXPECT_EQ(a.heard(device(static_cast<std::uint8_t>(n))), Admission::Heard::New);
  EXPECT_EQ(a.heard(device(200)), Admission::Heard::Refused);
  EXPECT_EQ(a.heard(device(5)), Admission::Heard::Known) << "known tokens are still refreshed";
  EXPECT_EQ(a.known(), 32u);
  EXPECT_FALSE(a.unreachable(token(200), ip(200), clock.now())) << "no entries for refused tokens";
  EXPECT_FALSE(a.retry_of(token(200)));
  EXPECT_EQ(a.try_device_addresses()->size(), 32u);
}

}  // namespace
}  // namespace stagelinq

namespace stagelinq {
namespace {

// An admitted device whose announcements stop while its streams flow (a link
// that drops broadcasts) is there: it keeps its connection and its entry,
// for as long as they flow.
TEST_F(Tables, AnAdmittedDeviceWhoseStreamsFlowIsKeptWithoutItsAnnouncements) {
  auto streaming = announce(1);
  ASSERT_TRUE(streaming);
  const std::vector<Token> there{token(1)};
  for (int i = 0; i < 8; ++i) {
    clock.advance(1s);
    a.expire(clock.now(), there);
  }
  EXPECT_EQ(streaming->end->why(), EndSignal::Why::None) << "8 s without announcements, its streams on";
  EXPECT_EQ(a.known(), 1u);
  clock.advance(1s);
  a.expire(clock.now());
  EXPECT_EQ(streaming->end->why(), EndSignal::Why::Silent) << "its streams stopped as well";
}

// An admitted device whose announcements and streams stop is gone; one that
// keeps announcing, however quiet otherwise, stays.
TEST_F(Tables, AnAdmittedDeviceThatStopsAnnouncingIsToldToEnd) {
  auto silent = announce(1);
  auto announcing = announce(2);
  ASSERT_TRUE(silent && announcing);
  for (int i = 0; i < 5; ++i) {
    clock.advance(1s);
    a.heard(device(2));
    a.expire(clock.now());
  }
  EXPECT_EQ(silent->end->why(), EndSignal::Why::None) << "5000 ms silent is not yet gone";
  clock.advance(1s);
  a.heard(device(2));
  a.expire(clock.now());
  EXPECT_EQ(silent->end->why(), EndSignal::Why::Silent);
  EXPECT_EQ(announcing->end->why(), EndSignal::Why::None);
  EXPECT_FALSE(a.due(token(1), clock.now())) << "still admitted until its connection has ended";
  a.finished(token(1), silent->slot, true, clock.now());
  EXPECT_TRUE(announce(1)) << "heard again, it is admitted again";
}

// A player that comes back on a new address with its token: the connection
// to the old address ends, and the next announcement admits the new one.
TEST_F(Tables, ATokenHeardFromANewAddressEndsTheOldConnection) {
  auto first = announce(4);
  ASSERT_TRUE(first);
  const auto elsewhere = [&] {
    auto d = device(4);
    d.ip = ip(40);
    return d;
  };
  // A device that announces from two addresses keeps its connection.
  for (int i = 0; i < 10; ++i) {
    clock.advance(500ms);
    a.heard(device(4));
    clock.advance(500ms);
    a.heard(elsewhere());
  }
  EXPECT_EQ(first->end->why(), EndSignal::Why::None) << "its own address is still heard";
  // Its own address falls silent: heard elsewhere 2 s later, it has moved.
  clock.advance(1500ms);
  a.heard(elsewhere());
  EXPECT_EQ(first->end->why(), EndSignal::Why::None) << "2000 ms silent is not yet moved";
  clock.advance(1ms);
  auto moved = elsewhere();
  a.heard(moved);
  EXPECT_EQ(first->end->why(), EndSignal::Why::Moved);
  EXPECT_EQ(first->end->moved_to(), ip(40));
  a.heard(device(4));  // the first reason sticks
  EXPECT_EQ(first->end->why(), EndSignal::Why::Moved);
  EXPECT_EQ(first->end->moved_to(), ip(40));
  EXPECT_FALSE(a.due(token(4), clock.now()));

  a.finished(token(4), first->slot, true, clock.now());
  a.heard(moved);
  ASSERT_TRUE(a.due(token(4), clock.now()));
  auto second = a.admit(token(4));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->end->why(), EndSignal::Why::None);
  a.heard(moved);
  EXPECT_EQ(second->end->why(), EndSignal::Why::None) << "admitted at the new address";
}

// This process was stopped for a minute: the devices' silence meanwhile was
// its own. A device still there is heard again in time and keeps its
// connection; one that left meanwhile is forgotten expire_after later, as if
// it had left at the resumption.
TEST_F(Tables, AfterThisProcessWasPausedItsSilenceIsNoDevicesSilence) {
  auto live = announce(1);
  ASSERT_TRUE(live);
  a.heard(device(2));  // known, not admitted
  clock.advance(60s);
  a.resumed(clock.now());
  a.expire(clock.now());
  EXPECT_EQ(live->end->why(), EndSignal::Why::None) << "silent only while this process was";
  EXPECT_EQ(a.known(), 2u);
  auto there_too = device(1);
  there_too.ip = ip(10);
  a.heard(there_too);
  EXPECT_EQ(live->end->why(), EndSignal::Why::None) << "its own address was not silent either";
  for (int i = 0; i < 5; ++i) {
    clock.advance(1s);
    a.heard(device(1));
    a.expire(clock.now());
  }
  EXPECT_EQ(a.known(), 2u) << "5000 ms silent since the resumption is not yet gone";
  clock.advance(1s);
  a.heard(device(1));
  a.expire(clock.now());
  EXPECT_EQ(a.known(), 1u) << "the device that left during the pause is gone";
  EXPECT_EQ(live->end->why(), EndSignal::Why::None);
}

}  // namespace
}  // namespace stagelinq
