/*
 * Checks address listing against hand-built interface entries, the settings paths against one
 * another, and the failure result of opening an application that does not exist.
 */
#include "main/utls.h"

#include <gtest/gtest.h>

namespace {

platform::InterfaceEntry entry(std::string name, std::optional<platform::Ipv4> ip, bool up, bool running) {
  platform::InterfaceEntry e;
  e.name = std::move(name);
  e.ipv4 = ip;
  e.up = up;
  e.running = running;
  // Reads e.name because the parameter has already been moved from.
  e.loopback = e.name == "lo";
  return e;
}

TEST(Utls, ListsIpv4AddressesOfRunningInterfaces) {
  const std::vector<platform::InterfaceEntry> entries = {
      entry("lo", platform::Ipv4{127, 0, 0, 1}, true, true),
      entry("eth0", std::nullopt, true, true),  // link-layer entry
      entry("eth0", platform::Ipv4{169, 254, 10, 2}, true, true),
      entry("eth0", platform::Ipv4{10, 0, 0, 2}, true, true),
      entry("eth1", platform::Ipv4{192, 168, 1, 5}, true, false),  // no cable
      entry("eth2", platform::Ipv4{10, 1, 0, 1}, false, true),     // running but not up: listed
  };
  // Order follows the entries. Loopback and link-local addresses stay, while the entry without an
  // address and eth1, which is not running, drop out.
  EXPECT_EQ(utls::running_ipv4_addresses(entries),
            (std::vector<std::string>{"127.0.0.1", "169.254.10.2", "10.0.0.2", "10.1.0.1"}));
}

TEST(Utls, SettingsAreReadAndSavedInTheOneApplicationDirectory) {
  const auto app = utls::get_app_dir();
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->filename(), "VelmaridonRidiziv");
  // Both lookups must give the same path, so settings cannot end up in a second directory.
  EXPECT_EQ(utls::get_user_config_dir(), app);
  EXPECT_EQ(utls::settings_path(), *app / "settings.json");
}

TEST(Utls, OpenAppOfAMissingCompanionFails) {
  EXPECT_FALSE(utls::open_app("NoSuchCompanionApp").has_value());
}

}  // namespace
