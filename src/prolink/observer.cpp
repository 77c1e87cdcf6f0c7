#include "prolink/observer.h"

#include <fmt/format.h>

#include "prolink/observer_net.h"
#include "rt/log.h"

namespace prolink {

namespace {

SharedByte cell(std::uint8_t v) { return std::make_shared<std::atomic<std::uint8_t>>(v); }

}  // namespace

std::expected<std::shared_ptr<Observer>, std::string> Observer::create(
    std::string_view ipv4, std::shared_ptr<const platform::InterfaceSource> interfaces,
    std::shared_ptr<const rt::Clock> clock) {
  auto& log = rt::module_log("prolink");
  const auto bytes = platform::parse_ipv4(ipv4);
  if (!bytes) return std::unexpected(fmt::format("invalid IPv4 address: {}", ipv4));

  std::shared_ptr<Observer> o(new Observer());
  o->interface_addr = asio::ip::address_v4(*bytes);
  o->interfaces = interfaces ? std::move(interfaces) : platform::system_interfaces();
  o->clock = clock ? std::move(clock) : rt::steady_clock();

  if (auto mac = get_mac_for_ip(ipv4, *o->interfaces)) {
    o->mac = *mac;
    VB_INFO(log, "[PDL] Detected MAC for {}: {}", ipv4, platform::hardware_text(o->mac));
  } else {
    VB_WARN(log, "[PDL] Could not detect MAC for {}, using fallback", ipv4);
    o->mac = kFallbackMac;
  }
  VB_INFO(log, "[PDL] MAC for checksum: {}", platform::hardware_text(o->mac));

  o->broadcast_text = broadcast_for(o->interface_addr, *o->interfaces);
  VB_INFO(log, "[PDL] keepalive broadcast address for {}: {}", ipv4, o->broadcast_text);

  o->state = make_shared_state();
  o->running = std::make_shared<std::atomic<bool>>(false);
  o->keepalive_gate = std::make_shared<KeepaliveGate>();
  o->device_number = cell(kObserverDeviceNumber);
  o->requested_link_id = cell(0);
  o->auto_link_id = cell(1);
  o->effective_link_id = cell(1);
  o->sender_socket = std::make_shared<SocketSlot>();
  return o;
}

LoopInputs Observer::loop_inputs(asio::any_io_executor executor) const {
  LoopInputs in;
  in.executor = std::move(executor);
  in.interface_addr = interface_addr;
  in.broadcast_text = broadcast_text;
  in.mac = mac;
  in.state = state;
  in.running = running;
  in.keepalive_gate = keepalive_gate;
  in.device_number = device_number;
  in.requested_link_id = requested_link_id;
  in.auto_link_id = auto_link_id;
  in.effective_link_id = effective_link_id;
  in.devices_seen = cell(1);
  in.sender_socket = sender_socket;
  in.callbacks = static_cast<const ObserverCallbacks&>(*this);
  in.timings = timings;
  in.clock = clock;
  in.interfaces = interfaces;
  return in;
}

}  // namespace prolink
