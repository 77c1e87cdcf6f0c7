/*
 * Ties a UDP socket to an interface by its index, and checks that an unknown index gives an error.
 */
#include "platform/socket_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/interfaces.h"

namespace {

TEST(BindToInterface, TiesASocketToAnExistingInterfaceOnly) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  platform::SystemInterfaces sys;
  const unsigned lo = sys.index_of("lo");
  ASSERT_NE(lo, 0u);
  auto bad = platform::bind_to_interface(fd, 999999);
  EXPECT_FALSE(bad.has_value());
  // Success is asked for only as root, because an ordinary user may lack the right to bind.
  if (geteuid() == 0) {
    auto ok = platform::bind_to_interface(fd, lo);
    EXPECT_TRUE(ok.has_value()) << ok.error();
  }
  ::close(fd);
  EXPECT_FALSE(platform::error_text(EADDRINUSE).empty());
}

}  // namespace
