// Arbitrary datagrams into the discovery port's handling (keepalives, other
// bridges, registration, housekeeping) and arbitrary text into the parser of
// the interface configuration command's output. The first input byte picks
// the sender address and the time step, so that tables fill and expire.
// Broken invariants trap.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interfaces.h"
#include "prolink/discovery.h"
#include "prolink/packets.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct World {
  World() {
    in.interface_addr = asio::ip::make_address_v4("169.254.0.1");
    in.state = prolink::make_shared_state();
    in.requested_link_id = std::make_shared<std::atomic<std::uint8_t>>(3);
    in.auto_link_id = std::make_shared<std::atomic<std::uint8_t>>(1);
    in.devices_seen = std::make_shared<std::atomic<std::uint8_t>>(1);
    in.callbacks.on_log = [](const std::string& t) { check(!t.empty()); };
    in.callbacks.on_warning = [](const std::string& t) { check(!t.empty()); };
    in.callbacks.on_device_connected = [](const std::string& ip, std::uint8_t n, const std::string&) {
      check(!ip.empty() && n != 0);
    };
    in.callbacks.on_device_disconnected = in.callbacks.on_device_connected;
  }
  prolink::LoopInputs in;
  rt::Instant now = rt::Instant{} + std::chrono::hours(1);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  static prolink::Discovery discovery(world.in, world.now);
  (void)platform::parse_config_ether(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size == 0) return 0;

  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const std::string sender = "169.254.1." + std::to_string(control % 16);
  world.now += std::chrono::milliseconds(50 * (control >> 4));

  discovery.handle_datagram(body, sender, world.now);
  // The same bytes behind a keepalive header, so that the body is reached.
  std::vector<std::uint8_t> framed(prolink::kMagic.begin(), prolink::kMagic.end());
  framed.push_back(prolink::kTypeKeepalive);
  framed.insert(framed.end(), body.begin(), body.end());
  discovery.handle_datagram(framed, sender, world.now);
  if (discovery.housekeeping_due(world.now)) discovery.housekeeping(world.now);

  const std::uint8_t id = world.in.auto_link_id->load();
  check(id >= 1 && id <= 8);
  check(world.in.devices_seen->load() >= 1);
  auto st = world.in.state->read();
  for (const auto& [ip, player] : st->player_by_ip) check(player != 0 && st->decks.contains(player));
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  // A player keepalive body (after magic and type) and another bridge's keepalive.
  std::vector<std::uint8_t> body(43, 0);
  const char name[] = "CDJ-3000";
  std::copy(name, name + 8, body.begin() + 1);
  body[25] = 2;
  seeds.push_back(std::vector<std::uint8_t>{0x01});
  seeds.back().insert(seeds.back().end(), body.begin(), body.end());
  std::vector<std::uint8_t> bridge(54, 0);
  std::copy(prolink::kMagic.begin(), prolink::kMagic.end(), bridge.begin());
  bridge[10] = prolink::kTypeKeepalive;
  const char bname[] = "QZB-QUILLMARDEN";
  std::copy(bname, bname + 15, bridge.begin() + 12);
  const prolink::Mac mac{2, 0, 0, 1, 2, 3};
  std::copy(mac.begin(), mac.end(), bridge.begin() + 38);
  bridge[36] = prolink::link_marker(bridge, 36, mac, 3);
  seeds.push_back(std::vector<std::uint8_t>{0x12});
  seeds.back().insert(seeds.back().end(), bridge.begin(), bridge.end());
  const std::string ifconfig = "en0: flags\n\tether 00:1b:21:0a:0b:0c\n";
  seeds.emplace_back(ifconfig.begin(), ifconfig.end());
  return seeds;
}
