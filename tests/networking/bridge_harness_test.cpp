// The test harness's command line, start sequence and output form.

#include <gtest/gtest.h>

#include "bridge-harness/harness.h"

namespace {

using namespace networking;
using bridge_harness::json_line;
using bridge_harness::parse_options;

// Takes a vector by value so that a test can pass a braced list; the views point at string
// literals, which outlive the call.
std::expected<bridge_harness::Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

TEST(BridgeHarness, PrintsEveryGuiCommandAsOneJsonLineWithItsFieldNames) {
  // Each line is compared as a whole, so field order and spacing count as well as names. Two rows
  // cover escaping: the Warning text holds a real newline and quotes that must come out as
  // backslash sequences, and the last row holds the byte 0xFF, which is not valid UTF-8 and must
  // become U+FFFD, the bytes EF BF BD.
  const std::pair<GuiCommand, std::string> cases[] = {
      {DeviceConnected{2, "169.254.1.20", "CDJ-2000NXS2"},
       R"({"type":"DeviceConnected","deck":2,"ip":"169.254.1.20","name":"CDJ-2000NXS2"})"},
      {DeviceDisconnected{2, "169.254.1.20"},
       R"({"type":"DeviceDisconnected","deck":2,"ip":"169.254.1.20"})"},
      {MixerConnected{33, "169.254.1.33", "DJM-900NXS2"},
       R"({"type":"MixerConnected","id":33,"ip":"169.254.1.33","name":"DJM-900NXS2"})"},
      {MixerDisconnected{33, "169.254.1.33"}, R"({"type":"MixerDisconnected","id":33,"ip":"169.254.1.33"})"},
      {PortBindFailed{7000, "QTN command listener", "Address in use"},
       R"({"type":"PortBindFailed","port":7000,"what":"QTN command listener","error":"Address in use"})"},
      {Warning{"two\nlines \"quoted\""}, R"({"type":"Warning","text":"two\nlines \"quoted\""})"},
      {InterfaceLost{"169.254.0.1", "pioneer"},
       R"({"type":"InterfaceLost","ip":"169.254.0.1","protocol":"pioneer"})"},
      {InterfaceRestored{"169.254.0.1", "denon"},
       R"({"type":"InterfaceRestored","ip":"169.254.0.1","protocol":"denon"})"},
      {PlayerSilent{4, true}, R"({"type":"PlayerSilent","deck":4,"silent":true})"},
      {WrongAdapter{"on en1"}, R"({"type":"WrongAdapter","text":"on en1"})"},
      {InterfaceAddressChanged{"169.254.77.1", "169.254.77.2", "pioneer"},
       R"({"type":"InterfaceAddressChanged","ip":"169.254.77.1","new_ip":"169.254.77.2","protocol":"pioneer"})"},
      {QtnReach{3, "239.1.2.3:3650", "Network is unreachable"},
       R"({"type":"QtnReach","order":3,"target":"239.1.2.3:3650","error":"Network is unreachable"})"},
      {DeviceConnected{1, "x", std::string("bad \xff name")},
       "{\"type\":\"DeviceConnected\",\"deck\":1,\"ip\":\"x\",\"name\":\"bad \xEF\xBF\xBD name\"}"},
  };
  for (const auto& [command, line] : cases) EXPECT_EQ(json_line(command), line);
}

TEST(BridgeHarness, SendsTheShellsStartUpCommandsThenTheSwitchSequence) {
  const auto o = parse({"--interface", "169.254.0.1", "--qtn-ip", "10.0.0.9", "--qtn-port", "4000",
                        "--multicast", "--nfs", "--deck-shift", "--link-id", "3"});
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds a value.
  ASSERT_TRUE(o) << o.error();
  // The comparison is order-sensitive: StopBridge splits the list and StartBridge must come last,
  // after the target is set. NFS and link id are expected on both sides of the stop, deck shift
  // only before it. Without --protocol the start carries pioneer.
  const std::vector<NetworkCommand> expected = {SetNfsEnabled{true},  SetDeckShift{true},
                                                SetLinkId{3},         StopBridge{},
                                                SetQtnIp{"10.0.0.9"}, SetQtnPort{4000},
                                                SetMulticast{true},   SetNfsEnabled{true},
                                                SetLinkId{3},         StartBridge{"169.254.0.1", "pioneer"}};
  EXPECT_EQ(bridge_harness::start_commands(*o), expected);
}

TEST(BridgeHarness, RefusesBadCommandLines) {
  // The first two rows lack an interface and the third lacks its value. The others give a valid
  // interface, so the refusal must come from what follows it, such as port 70000, which does not
  // fit 16 bits, or a period of 0.
  const std::vector<std::vector<std::string_view>> bad = {
      {},
      {"--protocol", "denon"},
      {"--interface"},
      {"--interface", "1.2.3.4", "--protocol", "cdj"},
      {"--interface", "1.2.3.4", "--qtn-port", "70000"},
      {"--interface", "1.2.3.4", "--link-id", "9"},
      {"--interface", "1.2.3.4", "--probe-period-ms", "0"},
      {"--interface", "1.2.3.4", "--nfs-stall-ms", "x"},
      {"--interface", "1.2.3.4", "--what"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parse(args)) << args.size();
  const auto o = parse({"--interface", "1.2.3.4", "--protocol", "denon", "--probe-period-ms", "100"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->protocol, "denon");
  // The probe period sets the watchdog alone: 100 ms arrives there while the link health period
  // stays at 2000 ms.
  EXPECT_EQ(bridge_harness::bridge_config(*o).timings.watchdog_period, std::chrono::milliseconds(100));
  EXPECT_EQ(bridge_harness::bridge_config(*o).timings.link_health_period, std::chrono::milliseconds(2000));
}

}  // namespace
