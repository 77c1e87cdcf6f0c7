/*
 * Checks the reading of IPv4 and hardware addresses, the search for an address in the output of
 * ifconfig, and the listing of real interfaces. The parsing tests work on fixed tables of text.
 * The SystemInterfaces tests ask the machine they run on, so one of them needs a loopback
 * interface with the address 127.0.0.1.
 */
#include "platform/interfaces.h"

#include <gtest/gtest.h>

namespace {

using platform::HardwareAddress;

TEST(ParseIpv4, AcceptsOnlyFourDecimalOctets) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Nothing is trimmed, so a blank or newline at either end is refused, and so is an octet of four
  // digits even when its value would fit.
  const Case cases[] = {
      {"192.168.1.20", true},   {"0.0.0.0", true},    {"255.255.255.255", true},
      {"192.168.1.300", false}, {"", false},          {"1.2.3", false},
      {"1.2.3.4.5", false},     {"1.2.3.4 ", false},  {" 1.2.3.4", false},
      {"1..3.4", false},        {"a.b.c.d", false},   {"1.2.3.-4", false},
      {"0001.2.3.4", false},    {"1.2.3.4\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parse_ipv4(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(platform::ipv4_text(*platform::parse_ipv4("10.0.0.9")), "10.0.0.9");
}

TEST(HardwareAddress, TextAndAdministrationBit) {
  const HardwareAddress mac{0x02, 0xab, 0x00, 0x10, 0xff, 0x01};
  EXPECT_EQ(platform::hardware_text(mac), "02:ab:00:10:ff:01");
  // The bit is 0x02 of the first byte: set in 0x02, clear in 0x00.
  EXPECT_TRUE(platform::is_locally_administered(mac));
  EXPECT_FALSE(platform::is_locally_administered({0x00, 0x1b, 0x21, 0, 0, 1}));
}

TEST(ParseConfigEther, TakesTheFirstValidEtherLine) {
  struct Case {
    const char* name;
    // A std::string and not a plain pointer, because the binary case starts with a zero byte and
    // needs its length given.
    std::string output;
    std::optional<HardwareAddress> expected;
  };
  // Parts are judged by their hex value, not their width: 0ff is 255 and accepted, 100 is 256 and
  // refused. The word ether may be indented but must come first on its line with a space after it.
  // A line that fails is passed over and the search goes on.
  const Case cases[] = {
      {"typical", "en0: flags=8863<UP>\n\tether a4:83:e7:01:02:03 \n\tinet 10.0.0.2\n",
       HardwareAddress{0xa4, 0x83, 0xe7, 1, 2, 3}},
      {"crlf and upper case", "eth0\r\n   ether 00:1B:21:0A:0b:FF   txqueuelen 1000\r\n",
       HardwareAddress{0x00, 0x1b, 0x21, 0x0a, 0x0b, 0xff}},
      {"short parts and plus sign", "ether 0:1:+2:3:a:0ff\n", HardwareAddress{0, 1, 2, 3, 0xa, 0xff}},
      {"bad line skipped", "ether zz:00:00:00:00:00\nether 00:11:22:33:44:55\n",
       HardwareAddress{0, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"five parts", "ether 00:11:22:33:44\n", std::nullopt},
      {"seven parts", "ether 00:11:22:33:44:55:66\n", std::nullopt},
      {"empty part", "ether 00::22:33:44:55\n", std::nullopt},
      {"value above a byte", "ether 100:11:22:33:44:55\n", std::nullopt},
      {"sign only", "ether +:11:22:33:44:55\n", std::nullopt},
      {"minus sign", "ether -1:11:22:33:44:55\n", std::nullopt},
      {"not at line start", "inet6 ether 00:11:22:33:44:55\n", std::nullopt},
      {"no space after ether", "ether\t00:11:22:33:44:55\n", std::nullopt},
      {"no ether line", "lo: flags=73<UP,LOOPBACK>\n inet 127.0.0.1\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"last line without newline", "x\nether 00:11:22:33:44:55",
       HardwareAddress{0, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"binary junk", std::string("\0\xff\xfe ether\n", 11), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parse_config_ether(c.output), c.expected) << c.name;
}

TEST(SystemInterfaces, EnumeratesTheLoopback) {
  platform::SystemInterfaces sys;
  auto list = sys.enumerate();
  ASSERT_TRUE(list.has_value()) << list.error();
  bool found = false;
  for (const auto& e : *list) {
    // The address is optional, so it is tested before it is read.
    if (e.ipv4 && *e.ipv4 == platform::Ipv4{127, 0, 0, 1}) {
      found = true;
      EXPECT_TRUE(e.loopback);
      EXPECT_NE(sys.index_of(e.name), 0u);
    }
  }
  // Without this, a list that lacks the loopback would pass with nothing checked.
  EXPECT_TRUE(found);
  // Index 0 stands for no such interface.
  EXPECT_EQ(sys.index_of("no-such-if0"), 0u);
}

TEST(SystemInterfaces, MissingConfigCommandFailsCleanly) {
  // A wrong command path does not matter on construction; it shows as a failed result once the
  // command is to be run.
  platform::SystemInterfaces sys("/nonexistent/ifconfig");
  EXPECT_FALSE(sys.config_command_output("lo").has_value());
}

}  // namespace
