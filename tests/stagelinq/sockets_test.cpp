/*
 * Checks the StageLinQ network helpers in two ways. Address decisions (reachability, warning text,
 * interface listing, broadcast target) run on fixed values, so the results do not depend on the
 * machine. The TCP and UDP helpers open real loopback sockets, and the tests read the options back
 * from the kernel and compare exact error texts. Those texts and TCP_USER_TIMEOUT tie the socket
 * tests to Linux.
 */
#include "stagelinq/sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace stagelinq {
namespace {

Ipv4 ip(const char* s) { return asio::ip::make_address_v4(s); }
LocalNet net(const char* name, const char* a, const char* m) { return {name, ip(a), ip(m)}; }

TEST(LocalNetworks, ReachabilityTable) {
  const auto lo = net("lo", "127.0.0.1", "255.0.0.0");
  const auto en0 = net("en0", "192.168.1.10", "255.255.255.0");
  const auto en5 = net("en5", "10.0.0.2", "255.0.0.0");
  const auto en6 = net("en6", "10.1.0.3", "255.255.0.0");
  using Hint = std::optional<std::pair<std::string, Ipv4>>;
  // The selected interface's address is looked up in nets, and the device is compared under that
  // entry's netmask. When no entry matches, as with an empty list, the expected answer is
  // reachable, so missing knowledge raises no warning. A hint is expected only in rows where the
  // device is unreachable and another listed network holds it.
  struct Case {
    const char* what;
    std::vector<LocalNet> nets;
    const char* interface_ip;
    const char* device;
    bool reachable;
    Hint hint;
  } cases[] = {
      {"same network", {lo, en0}, "192.168.1.10", "192.168.1.50", true, {}},
      {"other network with a hint",
       {lo, en0, en5},
       "192.168.1.10",
       "10.0.0.7",
       false,
       std::make_pair(std::string("en5"), ip("10.0.0.2"))},
      {"other network, no hint", {lo, en0}, "192.168.1.10", "10.0.0.7", false, {}},
      {"two candidates: the first",
       {en0, en6, en5},
       "192.168.1.10",
       "10.1.0.9",
       false,
       std::make_pair(std::string("en6"), ip("10.1.0.3"))},
      {"zero netmask passed over",
       {net("a", "192.168.1.10", "0.0.0.0"), net("b", "192.168.1.10", "255.255.0.0")},
       "192.168.1.10",
       "192.168.7.7",
       true,
       {}},
      {"interface address in no entry", {lo, en5}, "192.168.1.10", "172.16.0.1", true, {}},
      {"empty list", {}, "192.168.1.10", "172.16.0.1", true, {}},
      {"loopback interface",
       {lo, en0},
       "127.0.0.1",
       "192.168.1.50",
       false,
       std::make_pair(std::string("en0"), ip("192.168.1.10"))},
      {"all addresses", {lo, en0}, "0.0.0.0", "8.8.8.8", true, {}},
  };
  for (const auto& c : cases) {
    const auto r = check_reachable(c.nets, ip(c.interface_ip), ip(c.device));
    EXPECT_EQ(r.reachable, c.reachable) << c.what;
    EXPECT_EQ(r.hint, c.hint) << c.what;
  }
}

TEST(LocalNetworks, WarningTexts) {
  EXPECT_EQ(
      unreachable_warning("JP11", ip("10.0.0.7"), ip("192.168.1.10"),
                          std::make_pair(std::string("en5"), ip("10.0.0.2"))),
      "StageLinQ: JP11 at 10.0.0.7 is on a different network than the selected interface (192.168.1.10), so "
      "it can't be connected. Select the interface on that network (en5 \u2014 10.0.0.2).");
  EXPECT_EQ(
      unreachable_warning("JP11", ip("10.0.0.7"), ip("192.168.1.10"), std::nullopt),
      "StageLinQ: JP11 at 10.0.0.7 is on a different network than the selected interface (192.168.1.10), so "
      "it can't be connected. Select the network interface the Denon players are connected to.");
  // Checks only that the newline is gone, not what takes its place, so the replacement may change
  // freely.
  EXPECT_EQ(unreachable_warning("a\nb", ip("10.0.0.7"), ip("192.168.1.10"), std::nullopt).find('\n'),
            std::string::npos)
      << "a device's name cannot break the line";
}

// Hands local_ipv4_nets a list, or an error, set by the test. The other two overrides return
// constants just to complete the interface.
struct FakeInterfaces final : platform::InterfaceSource {
  std::expected<std::vector<platform::InterfaceEntry>, std::string> list;
  std::expected<std::vector<platform::InterfaceEntry>, std::string> enumerate() const override {
    return list;
  }
  unsigned index_of(std::string_view) const override { return 0; }
  std::expected<std::string, std::string> config_command_output(std::string_view) const override {
    return "";
  }
};

TEST(LocalNetworks, ListKeepsIpv4EntriesWithNetmaskInOrder) {
  FakeInterfaces f;
  platform::InterfaceEntry down{"en1", platform::Ipv4{10, 0, 0, 1}, platform::Ipv4{255, 0, 0, 0}};
  platform::InterfaceEntry no_mask{"en2", platform::Ipv4{10, 0, 0, 2}, std::nullopt};
  platform::InterfaceEntry link{"en1", std::nullopt, std::nullopt};
  link.hardware = platform::HardwareAddress{0, 1, 2, 3, 4, 5};
  platform::InterfaceEntry lo{"lo", platform::Ipv4{127, 0, 0, 1}, platform::Ipv4{255, 0, 0, 0}};
  lo.loopback = true;
  f.list = std::vector{down, no_mask, link, lo};
  const auto nets = local_ipv4_nets(f);
  // Two of the four entries remain: en2 has no netmask and the second en1 has only a hardware
  // address. Loopback is kept.
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].name, "en1");
  EXPECT_EQ(nets[1].name, "lo");
  // A failed enumeration gives an empty list, which the reachability table above treats as
  // "everything reachable".
  f.list = std::unexpected("no");
  EXPECT_TRUE(local_ipv4_nets(f).empty());
}

TEST(LocalNetworks, AnnouncementTarget) {
  // A link-local address gets its own /16 network's broadcast address; the other one gets the
  // limited broadcast.
  EXPECT_EQ(announce_broadcast(ip("169.254.10.20")), ip("169.254.255.255"));
  EXPECT_EQ(announce_broadcast(ip("192.168.1.10")), ip("255.255.255.255"));
}

TEST(TcpConnectBound, ErrorTexts) {
  asio::io_context io;
  auto run = [&](Ipv4 local, asio::ip::tcp::endpoint remote) {
    auto f = asio::co_spawn(io, tcp_connect_bound(local, remote), asio::use_future);
    // run() leaves the context stopped once its work is done. Without restart() the next call
    // would return at once, the coroutine would not finish, and f.get() would block forever.
    io.restart();
    io.run();
    return f.get();
  };
  // A port with nothing listening: refused at once.
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(ip("127.0.0.1"), 0));
  // Port 0 let the kernel pick a free port. It has to be read before close(), since a closed
  // acceptor has no local endpoint.
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  auto refused = run(ip("127.0.0.1"), {ip("127.0.0.1"), closed_port});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "connect 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");
  // An address this machine does not hold cannot be bound.
  auto unbound = run(ip("192.0.2.1"), {ip("127.0.0.1"), closed_port});
  ASSERT_FALSE(unbound);
  // The remote port is closed here too, yet the error names bind: the local address is bound
  // before connecting.
  EXPECT_EQ(unbound.error(), "bind 192.0.2.1: Cannot assign requested address");

  asio::ip::tcp::acceptor listening(io, asio::ip::tcp::endpoint(ip("127.0.0.1"), 0));
  // Nothing calls accept; the kernel completes the handshake from the listen backlog, so the
  // connect still succeeds.
  auto ok = run(ip("127.0.0.1"), listening.local_endpoint());
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)->is_open());
  EXPECT_EQ((*ok)->local_endpoint().address(), ip("127.0.0.1"));
  EXPECT_TRUE(::fcntl((*ok)->native_handle(), F_GETFD) & FD_CLOEXEC);
  // Bytes unacknowledged for ten seconds end the connection: a device gone
  // with its cable is noticed in seconds, not after TCP's many minutes, and a
  // link back within the device's loss (5 s) is acknowledged before it.
  unsigned user_timeout = 0;
  // getsockopt reads len as the buffer size and writes back the size used, so it must be set
  // beforehand.
  socklen_t len = sizeof user_timeout;
  ASSERT_EQ(::getsockopt((*ok)->native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &len), 0);
  EXPECT_EQ(user_timeout, 10000u);
}

TEST(BoundUdp, SetsReuseAndBroadcastAndIsCloseOnExec) {
  asio::io_context io;
  auto s = bound_udp(asio::ip::udp::endpoint(ip("127.0.0.1"), 0), io.get_executor());
  ASSERT_TRUE(s);
  const int fd = (*s)->native_handle();
  for (int option : {SO_REUSEADDR, SO_BROADCAST, SO_REUSEPORT}) {
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, option, &v, &len), 0);
    EXPECT_EQ(v, 1) << option;
  }
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // No asynchronous operation has run on the socket yet, so bound_udp itself must leave it
  // non-blocking.
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  auto taken = bound_udp(asio::ip::udp::endpoint(ip("192.0.2.1"), 0), io.get_executor());
  ASSERT_FALSE(taken);
  // Unlike the TCP helper's error, this one carries no "bind <address>" prefix.
  EXPECT_EQ(taken.error(), "Cannot assign requested address");
}

}  // namespace
}  // namespace stagelinq
