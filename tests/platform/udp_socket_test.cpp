// The socket factory: what each option does to the descriptor, and the lines it writes itself.

#include "platform/udp_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "support/log_capture.h"

namespace {

// Reads an integer option. The value starts at 0 and is returned as it stands if the call does not
// fill it, so a nonzero result shows that the option was really read.
int int_option(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(SocketFactory, EverySocketIsNonBlockingAndCloseOnExecAndHasOnlyTheOptionsAskedFor) {
  // Empty options give the baseline: the two descriptor flags are set anyway, while address reuse,
  // port reuse and broadcast stay off until they are asked for.
  auto plain = platform::open_udp_socket({});
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  // Close-on-exec is a flag of the descriptor and non-blocking a flag of the open file, hence the
  // two different fcntl queries.
  EXPECT_NE(::fcntl(plain->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(plain->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(int_option(plain->get(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(int_option(plain->get(), SOL_SOCKET, SO_REUSEPORT), 0);
  EXPECT_EQ(int_option(plain->get(), SOL_SOCKET, SO_BROADCAST), 0);

  auto full = platform::open_udp_socket(
      {.reuse_address = true, .reuse_port = true, .broadcast = true, .ttl = 255, .receive_buffer = 65536});
  ASSERT_TRUE(full.has_value()) << full.error().text;
  EXPECT_NE(::fcntl(full->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(int_option(full->get(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_NE(int_option(full->get(), SOL_SOCKET, SO_REUSEPORT), 0);
  EXPECT_NE(int_option(full->get(), SOL_SOCKET, SO_BROADCAST), 0);
  EXPECT_EQ(int_option(full->get(), IPPROTO_IP, IP_TTL), 255);
  // At least, not exactly: Linux doubles the size it is asked for to cover its own bookkeeping. A
  // size that cannot be read becomes 0 and fails the check.
  EXPECT_GE(platform::receive_buffer_size(full->get()).value_or(0), 65536);
}

// A buffer above net.core.rmem_max is granted in full to a process allowed to
// force it; without that right the capped size stands and the socket opens.
TEST(SocketFactory, AReceiveBufferAboveTheSystemCapIsForcedWhereAllowed) {
  // The fallback of 4 MiB, kept when the system's cap cannot be opened or parsed.
  int cap = 4 * 1024 * 1024;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%d", &cap) != 1) cap = 4 * 1024 * 1024;
    std::fclose(f);
  }
  // Four times the cap, so that even the kernel's doubling of a capped request stays below it. A
  // cap of 212992 gives 851968; the request never exceeds 256 MiB.
  const int kAsked = std::min(4 * cap, 256 * 1024 * 1024);
  // The buffer is not required, so a smaller grant must not make the open fail. This is checked
  // before the skip below and so holds without privileges too.
  auto fd = platform::open_udp_socket({.receive_buffer = kAsked, .receive_buffer_required = false});
  ASSERT_TRUE(fd.has_value()) << fd.error().text;
  // A second socket finds out whether this process may force a buffer, apart from the code under
  // test.
  const int plain = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(plain, 0);
  const bool may_force = ::setsockopt(plain, SOL_SOCKET, SO_RCVBUFFORCE, &kAsked, sizeof kAsked) == 0;
  ::close(plain);
  if (!may_force) GTEST_SKIP() << "no right to force a socket buffer here";
  EXPECT_GE(platform::receive_buffer_size(fd->get()).value_or(0), kAsked);
}

TEST(SocketFactory, BindsTheWildcardOrTheAddressAndSaysSo) {
  platform::SystemInterfaces sys;
  const platform::Ipv4 lo{127, 0, 0, 1};
  // The same interface is named in both rounds; only the address to bind changes. The wildcard
  // must stay the wildcard, even though a device was given.
  for (bool to_addr : {false, true}) {
    test_support::LogCapture logs;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto fd = platform::open_udp_socket({.address = to_addr ? lo : platform::Ipv4{},
                                         .device_of = lo,
                                         .interfaces = &sys,
                                         .report_bound_address = to_addr});
    // Nothing outside the log's own lines.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The captures end here, before the first assertion that can leave the test, so output is not
    // left redirected.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("[INFO]"), std::string::npos);
    ASSERT_TRUE(fd.has_value()) << fd.error().text;
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ASSERT_EQ(::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
    EXPECT_EQ(ntohl(sin.sin_addr.s_addr), to_addr ? 0x7f000001u : 0u);
    // The line names port 0, the one asked for, and not the port the kernel chose.
    EXPECT_EQ(logs.count("Socket bound to 127.0.0.1:0"), to_addr ? 1u : 0u);
  }
  test_support::LogCapture logs;
  // From a range reserved for documentation, so no interface should carry it.
  const platform::Ipv4 elsewhere{192, 0, 2, 7};
  // The failed interface lookup is logged but does not stop the open, which goes on to bind. The
  // error must therefore name that step and its errno.
  auto none = platform::open_udp_socket({.address = elsewhere, .device_of = elsewhere, .interfaces = &sys});
  ASSERT_FALSE(none.has_value());  // not an address of this machine
  EXPECT_EQ(none.error().step, "bind");
  EXPECT_EQ(none.error().code, EADDRNOTAVAIL);
  EXPECT_EQ(logs.count("Could not find interface index for 192.0.2.7"), 1u);
}

}  // namespace
